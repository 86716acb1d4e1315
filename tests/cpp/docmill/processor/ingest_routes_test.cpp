/*
 * Drives process_document with stubs up to points where it ends early, and checks both what comes
 * back and which status steps were reported on the way. Settings, store and status reporting all
 * come in through IngestDeps, so a test can make one of them fail by itself. Failures at the store
 * or over the documents root turn into an error result, while those of the second test reach the
 * caller as exceptions.
 */
#include <gtest/gtest.h>

#include "plugins/rag/docmill/processor/ingest/ingest.hpp"
#include "tests/cpp/docmill/log_capture.hpp"

using common::Value;
namespace ig = docmill::ingest;

namespace {

struct NoHost : ig::IngestHost {
    ig::ExtractResult extract_text(const std::string &, const Value &) override { return {}; }
    Value enhanced_embedding(const std::string &, const Value &, const Value &) override { return Value::object(); }
    std::optional<std::vector<double>> image_file_embedding(const std::string &) override { return std::nullopt; }
    std::string original_modification_date(const std::string &) override { return ""; }
    std::optional<std::vector<Value>> current_image_pages() override { return std::nullopt; }
};

// Covers both ways of having no store: a set `failure` throws, otherwise a null wrapper is
// returned. Calls are counted before either, so a count of 0 proves that binding was never tried.
struct Binder : ig::StoreBinder {
    std::optional<std::string> failure;
    int calls = 0;
    docmill::store::WrapperPtr bind() override {
        ++calls;
        if (failure) throw common::RuntimeError(*failure);
        return nullptr;
    }
};

// Everything before the file check: routes, settings, the owner and the store.
TEST(IngestRoutes, EarlyEndsAndTheStatusTheyLeave) {
    struct Case {
        const char *name;
        Value settings;
        std::optional<Value> temp;
        std::string path;
        std::optional<std::string> binder_failure;
        Value want;
        std::vector<std::string> steps;
    };
    const Value base = Value::object({{"rag_docs_path", "/docs"}, {"rag_mode", "fast"}});
    // Without the documents root the run ends with the quoted key name as its message.
    Value no_root = Value::object({{"rag_mode", "fast"}});
    // The first row takes its ocr mode from the temporary settings, over the "fast" of the base,
    // and ends before a step is reported; its result has no file_path either. The others report
    // "queue" first and then "error".
    const std::vector<Case> cases = {
        {"direct ocr without processor",
         base,
         Value::object({{"rag_mode", "ocr"}}),
         "/docs/a/Scan.PDF",
         {},
         Value::object({{"status", "error"},
                        {"message", "PaddleOCR 처리 중 오류 발생: the OCR page processor is not available"}}),
         {}},
        {"empty store pair",
         base,
         {},
         "/docs/a/x.txt",
         {},
         Value::object({{"status", "error"},
                        {"message", "초기화 실패: PostgreSQL 컬렉션을 가져올 수 없습니다."},
                        {"file_path", "/docs/a/x.txt"}}),
         {"queue", "error"}},
        {"store unreachable",
         base,
         Value::object(),
         "/docs/a/x.txt",
         "connection refused",
         Value::object(
             {{"status", "error"}, {"message", "초기화 실패: connection refused"}, {"file_path", "/docs/a/x.txt"}}),
         {"queue", "error"}},
        {"no documents root",
         no_root,
         {},
         "/docs/a/x.txt",
         {},
         Value::object({{"status", "error"}, {"message", "'rag_docs_path'"}, {"file_path", "/docs/a/x.txt"}}),
         {"queue", "error"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        NoHost host;
        Binder binder;
        binder.failure = c.binder_failure;
        std::vector<std::string> steps;
        ig::IngestDeps deps;
        deps.host = &host;
        deps.store = &binder;
        deps.settings_source = [&] { return c.settings; };
        deps.status = [&](const std::string &name, const std::string &step, const std::string &, const Value *) {
            // Status goes by the bare file name: for /docs/a/Scan.PDF that is "Scan.PDF".
            EXPECT_EQ(name, c.path.substr(c.path.rfind('/') + 1));
            steps.push_back(step);
        };
        ig::IngestArgs args;
        args.file_path = c.path;
        args.temp_settings = c.temp;
        docmill_test::LogCapture log;
        Value r = ig::process_document(args, deps);
        log.lines();
        EXPECT_EQ(r, c.want);
        EXPECT_EQ(steps, c.steps);
    }
}

TEST(IngestRoutes, SettingsFailuresBeforeTheLayersReachTheCaller) {
    NoHost host;
    Binder binder;
    std::vector<std::string> steps;
    ig::IngestDeps deps;
    deps.host = &host;
    deps.store = &binder;
    // Image embeddings are asked for while rag_mode is absent. The type error comes after "queue"
    // has been reported and leaves no "error" step behind it.
    deps.settings_source = [] {
        return Value::object({{"rag_docs_path", "/docs"}, {"generate_image_embeddings", true}});
    };
    deps.status = [&](const std::string &, const std::string &step, const std::string &, const Value *) {
        steps.push_back(step);
    };
    ig::IngestArgs args;
    args.file_path = "/docs/x.txt";
    EXPECT_THROW(ig::process_document(args, deps), common::TypeError);
    EXPECT_EQ(steps, std::vector<std::string>{"queue"});
    EXPECT_EQ(binder.calls, 0);

    // Now the status callback itself fails. The settings are unchanged, so getting this error and
    // not the type error shows that status is reported first.
    deps.status = [](const std::string &, const std::string &, const std::string &, const Value *) {
        throw common::RuntimeError("Redis is down");
    };
    EXPECT_THROW(ig::process_document(args, deps), common::RuntimeError);
}

}  // namespace
