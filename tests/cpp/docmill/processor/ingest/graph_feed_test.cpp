/*
 * Checks when a chunk is passed on to graph extraction, what document it is turned into, and how a
 * failed extraction ends. The tests build a chunk, run run_graph_feed against a fake processor
 * that records its calls, and compare those calls and the captured log lines with what is
 * expected. The chunk holds pointers to the settings and metadata of the test, so these must
 * outlive the run.
 */
#include "plugins/rag/docmill/processor/ingest/graph_feed.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "tests/cpp/docmill/log_capture.hpp"

using common::Value;
namespace ig = docmill::ingest;
using docmill_test::has_line;
using docmill_test::LogCapture;

namespace {

// Stands in for the extractor. The call is recorded before the failure is thrown, so a failing run
// still shows up in `calls`.
struct Graph : ig::GraphFeed {
    std::vector<std::pair<Value, std::string>> calls;
    std::optional<std::string> failure;
    void process_document(const Value &doc, const std::string &user) override {
        calls.emplace_back(doc, user);
        if (failure) throw common::RuntimeError(*failure);
    }
};

// Keeps the addresses of its three reference arguments, so a stored chunk needs named variables
// behind it. A bare Value given for `temp` would turn into a temporary optional that dies at the
// end of the calling statement.
ig::GraphFeedChunk chunk_of(const Value &settings, const std::optional<Value> &temp, const Value &metadata) {
    ig::GraphFeedChunk c;
    c.i = 3;
    c.chunk_text = "본문";
    c.metadata = &metadata;
    c.source_name = "a.pdf";
    c.file_path = "docs/u1/a.pdf";
    c.owner = "u1";
    c.settings = &settings;
    c.temp_settings = &temp;
    return c;
}

TEST(GraphFeed, SwitchFromTemporarySettingsSettingsModeAndTextForms) {
    struct Case {
        const char *name;
        Value settings;
        std::optional<Value> temp;
        bool fed;
        const char *line;  // a decision line that must appear
    };
    // The rows fix the order of the decision: a temporary map holding the key wins, then the
    // settings, and with the key in neither the answer is yes unless rag_mode is exactly
    // "intelligence". Text counts as on for "ON", "Yes" and "1", but not for "enabled" or an empty
    // text, while numbers go by zero or not. With settings false and a temporary "ON", the chunk
    // is fed.
    const std::vector<Case> cases = {
        {"settings true", Value::object({{"enable_graphrag", true}}), {}, true, "환경설정에서"},
        {"settings false", Value::object({{"enable_graphrag", false}}), {}, false, "(타입: <class 'bool'>)"},
        {"absent key, normal mode", Value::object(), {}, true, "enable_graphrag: True (타입: <class 'bool'>)"},
        {"absent key, intelligence mode",
         Value::object({{"rag_mode", "intelligence"}}),
         {},
         false,
         "enable_graphrag: False"},
        {"mode compared exactly", Value::object({{"rag_mode", "Intelligence"}}), {}, true, "enable_graphrag: True"},
        {"temporary wins", Value::object({{"enable_graphrag", false}}), Value::object({{"enable_graphrag", "ON"}}),
         true, "문자열 변환 후 enable_graphrag: True"},
        {"empty temporary map ignored", Value::object({{"enable_graphrag", false}}), Value::object(), false,
         "환경설정에서"},
        {"temporary without the key", Value::object({{"enable_graphrag", true}}), Value::object({{"rag_mode", "x"}}),
         true, "환경설정에서"},
        {"text yes", Value::object({{"enable_graphrag", "Yes"}}), {}, true, "문자열 변환 후 enable_graphrag: True"},
        {"text 1", Value::object({{"enable_graphrag", "1"}}), {}, true, "(타입: <class 'str'>)"},
        {"text off word",
         Value::object({{"enable_graphrag", "enabled"}}),
         {},
         false,
         "문자열 변환 후 enable_graphrag: False"},
        {"empty text", Value::object({{"enable_graphrag", ""}}), {}, false, "문자열 변환 후 enable_graphrag: False"},
        {"number 0", Value::object({{"enable_graphrag", 0}}), {}, false, "(타입: <class 'int'>)"},
        {"number 2", Value::object({{"enable_graphrag", 2}}), {}, true, "(타입: <class 'int'>)"},
        {"null", Value::object({{"enable_graphrag", nullptr}}), {}, false, "(타입: <class 'NoneType'>)"},
    };
    const Value metadata = Value::object({{"page_number", 1}});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Graph graph;
        LogCapture log;
        ig::run_graph_feed(chunk_of(c.settings, c.temp, metadata), &graph);
        auto lines = log.lines();
        EXPECT_EQ(graph.calls.size(), c.fed ? 1u : 0u);
        EXPECT_TRUE(has_line(lines, std::string("청크 3: [PROCESS_DOCUMENT] ")));
        EXPECT_TRUE(has_line(lines, c.line));
        // The completion line has to agree with the call count both ways: a skipped chunk must not
        // be reported as extracted.
        EXPECT_EQ(has_line(lines, "GraphRAG 엔티티 및 관계 추출 완료"), c.fed);
    }
}

TEST(GraphFeed, DocumentInputAndOwner) {
    Graph graph;
    const Value settings = Value::object({{"enable_graphrag", true}});
    const std::optional<Value> temp;
    const Value metadata = Value::object({{"page_number", 2}, {"source", "a.pdf"}});
    LogCapture log;
    ig::run_graph_feed(chunk_of(settings, temp, metadata), &graph);
    log.lines();
    ASSERT_EQ(graph.calls.size(), 1u);
    const Value &doc = graph.calls[0].first;
    // Compared as a list, so a changed key order fails just as a missing key does.
    std::vector<std::string> keys;
    for (const auto &[k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"content", "metadata", "chunk_id", "file_path", "filename"}));
    EXPECT_EQ(doc["content"], "본문");
    EXPECT_EQ(doc["metadata"], metadata);
    // Source name and chunk number joined: "a.pdf" and 3 give this id, with no shift of the
    // number.
    EXPECT_EQ(doc["chunk_id"], "a.pdf_chunk_3");
    EXPECT_EQ(doc["file_path"], "docs/u1/a.pdf");
    EXPECT_EQ(doc["filename"], "a.pdf");
    EXPECT_EQ(graph.calls[0].second, "u1");
}

// A missing processor or a failing extraction is logged as info and never
// reaches the chunk's pass.
TEST(GraphFeed, FailuresAreLoggedNotThrown) {
    // The switch has to be on, or both runs would stop at the decision and never reach the error
    // being tested.
    const Value settings = Value::object({{"enable_graphrag", true}});
    const std::optional<Value> temp;
    const Value metadata = Value::object();
    {
        LogCapture log;
        EXPECT_NO_THROW(ig::run_graph_feed(chunk_of(settings, temp, metadata), nullptr));
        auto lines = log.lines();
        EXPECT_TRUE(has_line(lines, "INFO: " + std::string("  청크 3: GraphRAG 처리 중 오류: ")));
        EXPECT_FALSE(has_line(lines, "추출 완료"));
    }
    {
        Graph graph;
        // This text must turn up behind the error prefix in the log.
        graph.failure = "LLM down";
        LogCapture log;
        EXPECT_NO_THROW(ig::run_graph_feed(chunk_of(settings, temp, metadata), &graph));
        auto lines = log.lines();
        EXPECT_TRUE(has_line(lines, "  청크 3: GraphRAG 처리 중 오류: LLM down"));
        EXPECT_FALSE(has_line(lines, "추출 완료"));
    }
}

}  // namespace
