// The batch run over fake collaborators: change detection against stored
// timestamps, the store's refusal, and the one terminal report per entry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/errors.hpp"
#include "plugins/rag/docmill/processor/batch/batch_ingest.hpp"
#include "tests/cpp/docmill/log_capture.hpp"

namespace fs = std::filesystem;
using docmill::batch::Value;
namespace bt = docmill::batch;

namespace {

class FakeHost final : public bt::BatchHost {
  public:
    docmill::ingest::Extracted extract_text(const std::string &path) override {
        docmill::ingest::Extracted x;
        if (path.find("boom") != std::string::npos) throw common::RuntimeError("reader exploded");
        x.kind = docmill::ingest::Extracted::Kind::TEXT;
        x.text = "Market growth plan for the customers of this report section. [이미지 1]";
        return x;
    }
    Value chunking_strategy() override { return "default"; }
    double relevance_score(const std::string &) override { return 0.05; }
    std::string original_modification_date(const std::string &) override { return "2024-01-01T00:00:00+00:00"; }
    Value enhanced_embedding(const std::string &) override {
        return {{"embedding", {0.5, 0.25}},
                {"questions", Value::array()},
                {"keywords", Value::array()},
                {"topics", Value::array()},
                {"enhanced", false}};
    }
    Value fresh_settings() override {
        return {{"rag_mode", "fast"},
                {"chunking_strategy", "default"},
                {"generate_image_embeddings", "no"},
                {"enable_graphrag", false}};
    }
    bool image_model_ready() override { return true; }
    std::optional<std::vector<double>> image_embedding(const std::string &d) override {
        descriptions.push_back(d);
        return std::vector<double>{1.0};
    }
    void graph_document(const Value &, const std::string &, int64_t) override {}
    void finish_graph(const std::string &) override {}
    void check_cancelled() override {}
    std::vector<std::string> descriptions;
};

class FakeStore final : public bt::BatchStore {
  public:
    std::vector<bt::StoredChunk> stored;
    std::vector<std::string> replaced;  // "owner|source|rows"
    bool refuse = false;
    std::vector<bt::StoredChunk> stored_chunks(const std::vector<std::pair<std::string, std::string>> &) override {
        return stored;
    }
    void replace_file(const std::string &owner, const std::string &source, const std::string &, const std::string &,
                      const std::vector<bt::ChunkRow> &rows) override {
        if (refuse) throw common::DatabaseError("chunk two refused");
        replaced.push_back(owner + "|" + source + "|" + std::to_string(rows.size()));
    }
};

class FakeRedis final : public docmill::RedisOps {
  public:
    std::vector<Value> published;
    void publish(const std::string &, const std::string &message) override {
        published.push_back(Value::parse(message));
    }
    void hset(const std::string &, const std::vector<std::pair<std::string, std::string>> &) override {}
    std::pair<std::string, std::vector<std::string>> scan(const std::string &, const std::string &) override {
        return {"0", {}};
    }
    std::vector<std::pair<std::string, std::string>> hgetall(const std::string &) override { return {}; }
};

class Folder {
  public:
    Folder() {
        root_ = fs::temp_directory_path() / ("batch-run-" + std::to_string(::getpid()) + "-" + std::to_string(next_++));
        fs::create_directories(root_);
    }
    ~Folder() { fs::remove_all(root_); }
    // A file whose modification time is `mtime` (seconds since the epoch).
    std::string file(const std::string &name, time_t mtime) {
        const std::string p = (root_ / name).string();
        std::ofstream(p) << "x";
        struct utimbuf t {
            mtime, mtime
        };
        ::utime(p.c_str(), &t);
        return p;
    }

  private:
    static inline int next_ = 0;
    fs::path root_;
};

// The local wall-clock ISO text of a Unix time, as stored timestamps are written.
std::string local_iso(time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

}  // namespace

TEST(BatchRun, ChangeDetectionAgainstStoredTimestamps) {
    const time_t mtime = 1700000000;
    struct Case {
        const char *name;
        std::vector<Value> timestamps;
        bool skipped;
        const char *line;
    } cases[] = {
        {"equal", {Value(local_iso(mtime))}, true, "Skipping already processed file (not modified): f.txt"},
        {"later stored", {Value(local_iso(mtime - 10)), Value(local_iso(mtime + 10))}, true, nullptr},
        {"earlier stored", {Value(local_iso(mtime - 10))}, false, "Deleting 1 existing chunks for file: f.txt"},
        {"none usable",
         {Value(nullptr), Value(""), Value(0)},
         false,
         "No timestamp found for file, will process: f.txt"},
        {"unparsable", {Value("yesterday"), Value(local_iso(mtime + 5))}, true, nullptr},
        {"zone-bound", {Value(local_iso(mtime + 5) + "+00:00")}, false, nullptr},
    };
    for (const auto &c : cases) {
        Folder folder;
        const std::string path = folder.file("f.txt", mtime);
        FakeHost host;
        FakeStore store;
        for (const auto &t : c.timestamps) store.stored.push_back({"all", path, 1, t});
        bt::BatchArgs args;
        args.file_paths.push_back({path, path, "str"});
        bt::BatchDeps deps;
        deps.host = &host;
        deps.store = &store;
        docmill_test::LogCapture log;
        Value r = bt::add_documents(args, deps);
        const auto lines = log.messages();
        EXPECT_EQ(r["skipped_files"], c.skipped ? 1 : 0) << c.name;
        EXPECT_EQ(r["updated_files"], c.skipped ? 0 : 1) << c.name;
        EXPECT_EQ(store.replaced.size(), c.skipped ? 0u : 1u) << c.name;
        if (c.line) EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.name;
        if (std::string(c.name) == "unparsable")
            EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                                   [](const std::string &l) { return l.rfind("Error parsing timestamp: ", 0) == 0; }),
                      lines.end());
        if (std::string(c.name) == "zone-bound")
            EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                                   [](const std::string &l) {
                                       return l.rfind("Error checking file modification time: ", 0) == 0;
                                   }),
                      lines.end());
    }
}

TEST(BatchRun, EveryEntryGetsOneTerminalReport) {
    Folder folder;
    const std::string ok = folder.file("ok.txt", 1700000000), boom = folder.file("boom.txt", 1700000000);
    const std::string refused = folder.file("refused.txt", 1700000000);
    FakeHost host;
    FakeStore store;
    FakeRedis redis;
    bt::BatchArgs args;
    for (const auto &p : {ok, ok, folder.file("gone.txt", 0) + ".missing", boom})
        args.file_paths.push_back({p, p, "str"});
    args.file_paths.push_back({std::nullopt, "7", "int"});
    bt::BatchDeps deps;
    deps.host = &host;
    deps.store = &store;
    deps.redis = &redis;
    Value r;
    {
        docmill_test::LogCapture log;
        r = bt::add_documents(args, deps);
    }
    EXPECT_EQ(r, Value({{"total_files", 5},
                        {"new_files", 1},
                        {"skipped_files", 1},
                        {"updated_files", 0},
                        {"success", 1},
                        {"error", 3}}));
    std::vector<std::string> seen;
    for (const auto &m : redis.published)
        seen.push_back(m["filename"].get<std::string>() + " " + m["status"].get<std::string>() + " " +
                       std::to_string(m["progress"].get<int64_t>()));
    // The entry that is no path gets no report: it has no job of its own.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"ok.txt processing 0", "ok.txt completed 100", "ok.txt processing 20",
                                        "ok.txt completed 100", "gone.txt.missing processing 20",
                                        "gone.txt.missing failed 20", "boom.txt processing 20", "boom.txt failed 40"}));
    // The image description names the chunk's page; the image marker asks for a vector with the switch off.
    ASSERT_EQ(host.descriptions.size(), 1u);
    EXPECT_EQ(host.descriptions[0].rfind("이 문서의 1페이지에 포함된 이미지: Market growth", 0), 0u);

    // A refused store fails the file; nothing is reported as stored.
    store.refuse = true;
    redis.published.clear();
    args.file_paths = {{refused, refused, "str"}};
    {
        docmill_test::LogCapture log;
        r = bt::add_documents(args, deps);
    }
    EXPECT_EQ(r["error"], 1);
    EXPECT_EQ(r["success"], 0);
    ASSERT_EQ(redis.published.size(), 2u);
    EXPECT_EQ(redis.published[1]["status"], "failed");
    EXPECT_EQ(redis.published[1]["message"], "파일 처리 실패: refused.txt - chunk two refused");
}
