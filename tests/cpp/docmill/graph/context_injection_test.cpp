// The graph-context step at the end of a search, over lookup doubles: the
// switch, the injected items with their exact numbers, one lookup per
// document name, the log lines and the optimisation cut.
#include "plugins/rag/docmill/graph/context_injection.hpp"

#include <gtest/gtest.h>

#include <map>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "graph_fixture.hpp"
#include "plugins/rag/docmill/search/search_injection.hpp"

namespace gr = docmill::graph;
using common::Value;
using graph_test::LogCapture;

namespace {

// Stands in for both lookups: it returns prepared contexts and records the queries, document names
// and users it was called with. A document name without a prepared answer gets an empty list.
struct LookupDouble {
    std::vector<Value> corpus_answer;
    std::map<std::string, std::vector<Value>> document_answers;
    std::vector<std::string> corpus_calls, document_calls;
    std::vector<std::optional<std::string>> users;

    // The callbacks capture this, so the double must outlive the returned lookups. The tests keep
    // it in a local variable for that reason.
    gr::GraphLookups lookups() {
        return {[this](const std::string &q, const std::optional<std::string> &user) {
                    corpus_calls.push_back(q);
                    users.push_back(user);
                    return corpus_answer;
                },
                [this](const std::string &q, const std::string &name, const std::optional<std::string> &user) {
                    document_calls.push_back(name);
                    users.push_back(user);
                    auto it = document_answers.find(name);
                    return it == document_answers.end() ? std::vector<Value>{} : it->second;
                }};
    }
};

// Source and file_path are set to "x", a value that must not turn up in the items, whose source
// comes from the document name or the corpus label.
Value context(Value score, const char *job = "job-1") {
    Value c = {{"job_id", job}, {"source", "x"}, {"file_path", "x"}, {"score", score}, {"content", "ctx text"}};
    c["path"] = std::string("/root/jobs/") + job + "/result.json";
    return c;
}

Value result(const Value &metadata, const char *content = "hit") {
    return Value{{"content", content}, {"metadata", metadata}};
}

// Both conditions for the step are met here, so a test that wants it off changes the mode or the
// flag.
gr::InjectionRequest graph_request() {
    gr::InjectionRequest r;
    r.query = "market size";
    r.user_id = "u1";
    r.search_mode = "vector+rerirova";
    r.enable_rerirova = true;
    return r;
}

// Comparing the written text makes key order count, and also the difference between 1 and 1.0.
std::string dumped(const Value &v) { return common::dumps_unicode(v); }

}  // namespace

// The final score fits 0.88 plus 0.005 per point, capped at 0.98: a score of 3 gives 0.895 and 20
// gives 0.98, as does 45. Precision goes from 0.55 to 0.64 and relevance from 0.65 to 0.71 at a
// score of 3, and both stop at 1.0.
TEST(GraphInjection, CorpusItemNumbersAreNotRounded) {
    struct Case {
        Value score;
        double final_score, precision, relevance;
    } cases[] = {{0, 0.88, 0.55, 0.65}, {3, 0.895, 0.64, 0.71}, {20, 0.98, 1.0, 1.0}, {45, 0.98, 1.0, 1.0}};
    for (const auto &c : cases) {
        Value item = gr::corpus_item(context(c.score), std::string("u1"));
        const Value &m = item["metadata"];
        // Compared as Python writes them, so a rounding or a different sum shows.
        EXPECT_EQ(dumped(m["final_score"]), common::text::float_repr(c.final_score)) << c.score;
        EXPECT_EQ(dumped(m["core_scores"]["keyword_precision"]), common::text::float_repr(c.precision)) << c.score;
        EXPECT_EQ(dumped(m["core_scores"]["semantic_relevance"]), common::text::float_repr(c.relevance)) << c.score;
    }
    EXPECT_EQ(dumped(gr::corpus_item(context(3), std::nullopt)["metadata"]["final_score"]), "0.895");
    // A context without a score counts as score 0 and gets the base value 0.88.
    EXPECT_EQ(dumped(gr::corpus_item(Value::object(), std::nullopt)["metadata"]["final_score"]), "0.88");
}

// Document items start lower than corpus items but climb faster: 0.78 plus 0.01 per point, so 10
// gives 0.88 and 20 reaches the same cap of 0.98. Precision stops at 0.9 and relevance at 1.0,
// both already reached at a score of 10.
TEST(GraphInjection, DocumentItemNumbers) {
    struct Case {
        Value score;
        double final_score, precision, relevance;
    } cases[] = {{0, 0.78, 0.4, 0.5}, {10, 0.88, 0.9, 1.0}, {20, 0.98, 0.9, 1.0}, {33, 0.98, 0.9, 1.0}};
    for (const auto &c : cases) {
        const Value m = gr::document_item(context(c.score), "b.pdf", std::nullopt)["metadata"];
        EXPECT_EQ(dumped(m["final_score"]), common::text::float_repr(c.final_score)) << c.score;
        EXPECT_EQ(dumped(m["core_scores"]["keyword_precision"]), common::text::float_repr(c.precision)) << c.score;
        EXPECT_EQ(dumped(m["core_scores"]["semantic_relevance"]), common::text::float_repr(c.relevance)) << c.score;
    }
    EXPECT_EQ(dumped(gr::document_item(context(10), "b.pdf", std::nullopt)["metadata"]["final_score"]), "0.88");
}

TEST(GraphInjection, ItemsCarryTheKeysInOrder) {
    // The empty user id must come out as "all", the same text that a request without a user gets.
    // The label with the suffix stands only at the top level; metadata keeps the bare file name.
    Value doc = gr::document_item(context(10), "b.pdf", std::string(""));
    EXPECT_EQ(
        dumped(doc),
        R"({"content": "ctx text", "source": "b.pdf [Rerirova]", "page_number": 1, "chunk_index": 1, )"
        R"("total_chunks": 1, "timestamp": "Rerirova", "modification_date": "Rerirova", "metadata": {)"
        R"("source": "b.pdf", "filename": "b.pdf", "page_number": 1, "chunk_index": 1, "total_chunks": 1, )"
        R"("user_id": "all", "timestamp": "Rerirova", "modification_date": "Rerirova", )"
        R"("core_scores": {"keyword_precision": 0.9, "semantic_relevance": 1.0, "content_quality": 0.9, )"
        R"("recency": 0.8}, "main_scores": {"exact_match_score": 0.9, "similarity_score": 0.9, )"
        R"("relevance_score": 0.9, "date_score": 0.8}, "sub_scores": {"structure_score": 0.95, )"
        R"("content_score": 0.95, "length_score": 0.9, "keyword_quality": 0.8, "partial_match_score": 0.8}, )"
        R"("matches": {"exact_matches": [], "partial_matches": []}, "filter_settings": {}, "thresholds": {}, )"
        R"("weights": {}, "is_large_context_chunk": false, "original_match": false, "final_score": 0.88, )"
        R"("is_rerirova_result": true, "rerirova_job_id": "job-1", "rerirova_path": "/root/jobs/job-1/result.json"}})");
    // This context has only a score. The missing content becomes an empty string, while the job id
    // and path are null.
    Value corpus = gr::corpus_item(Value{{"score", 3}}, std::string("u9"));
    const Value &m = corpus["metadata"];
    EXPECT_EQ(corpus["content"], "");
    EXPECT_EQ(corpus["source"], "Corpus Rerirova");
    EXPECT_EQ(m["source"], "Corpus Rerirova");
    EXPECT_EQ(m["filename"], "Corpus Rerirova");
    EXPECT_EQ(m["user_id"], "u9");
    EXPECT_EQ(m["is_rerirova_corpus_result"], true);
    EXPECT_TRUE(m["rerirova_job_id"].is_null());
    EXPECT_TRUE(m["rerirova_path"].is_null());
    // The fixed scores of a corpus item are higher than those of a document item, for example 0.95
    // against 0.9 for the exact match.
    EXPECT_EQ(dumped(m["main_scores"]), R"({"exact_match_score": 0.95, "similarity_score": 0.95, )"
                                        R"("relevance_score": 0.95, "date_score": 0.9})");
    EXPECT_EQ(dumped(m["sub_scores"]), R"({"structure_score": 0.98, "content_score": 0.98, "length_score": 0.95, )"
                                       R"("keyword_quality": 0.9, "partial_match_score": 0.9})");
}

// The name looked up is the last path component of the metadata's source, or else of filename,
// full_path or the top-level source. Both a.pdf paths therefore share one lookup, "x/" ends in an
// empty name and gets none, and r6 has nothing to look up. Injected items come first, the corpus
// item before the documents in order of first appearance, and then the hits in their old order.
TEST(GraphInjection, OneLookupPerDocumentNameAndTheOrderOfItems) {
    LookupDouble d;
    d.corpus_answer = {context(3, "corpus")};
    d.document_answers["a.pdf"] = {context(10, "ja")};
    d.document_answers["b.pdf"] = {context(2, "jb")};
    std::vector<Value> results = {
        result({{"source", "/docs/a.pdf"}}, "r1"),
        result({{"source", "/other/a.pdf"}}, "r2"),
        result({{"source", ""}, {"filename", "b.pdf"}}, "r3"),
        result({{"full_path", "c/d/e.txt"}}, "r4"),
        Value{{"content", "r5"}, {"source", "top.md"}, {"metadata", Value::object()}},
        Value{{"content", "r6"}},
        result({{"source", "x/"}}, "r7"),
    };
    LogCapture log;
    auto out = gr::inject_graph_contexts(results, graph_request(), d.lookups());
    EXPECT_EQ(d.corpus_calls, std::vector<std::string>{"market size"});
    EXPECT_EQ(d.document_calls, (std::vector<std::string>{"a.pdf", "b.pdf", "e.txt", "top.md"}));
    for (const auto &u : d.users) EXPECT_EQ(u, std::optional<std::string>("u1"));
    std::vector<std::string> sources;
    // Most hits have no top-level source, so their content identifies them. The fifth hit has one
    // and appears as top.md instead of r5.
    for (const auto &v : out)
        sources.push_back(v.contains("source") ? v["source"].get<std::string>() : v["content"].get<std::string>());
    EXPECT_EQ(sources, (std::vector<std::string>{"Corpus Rerirova", "a.pdf [Rerirova]", "b.pdf [Rerirova]", "r1", "r2",
                                                 "r3", "r4", "top.md", "r6", "r7"}));
    EXPECT_EQ(out[1]["metadata"]["rerirova_job_id"], "ja");
    // The three injected items are one from the corpus and two from documents; e.txt and top.md
    // were looked up but had no answer. With the seven hits that makes ten.
    EXPECT_EQ(
        log.lines(),
        std::vector<std::string>{
            "INFO: 🧩 Rerirova 검색 후보 주입: 3개 (코퍼스 1개, 기존 결과 7개 → 최종 10개)"});
}

// The mode must include the graph part and the flag must be true. The flag is a Value read by its
// truth, so 1 turns the step on and 0 turns it off. When it is off, no lookup runs, nothing is
// logged and the list keeps its size.
TEST(GraphInjection, SwitchAndModeDecideWhetherAnyLookupRuns) {
    struct Case {
        const char *mode;
        Value flag;
        bool runs;
    } cases[] = {{"vector+rerirova", false, false},
                 {"vector", true, false},
                 {"vector+rerirova", true, true},
                 {"vector+rerirova", 0, false},
                 {"vector+rerirova", 1, true}};
    for (const auto &c : cases) {
        LookupDouble d;
        d.corpus_answer = {context(1)};
        gr::InjectionRequest r = graph_request();
        r.search_mode = c.mode;
        r.enable_rerirova = c.flag;
        LogCapture log;
        auto out = gr::inject_graph_contexts({result({{"source", "a.pdf"}})}, r, d.lookups());
        // A run makes two calls, one for the corpus and one for a.pdf. Only the corpus call has an
        // answer, so the single hit grows to two items.
        EXPECT_EQ(d.corpus_calls.size() + d.document_calls.size(), c.runs ? 2u : 0u) << c.mode << c.flag;
        EXPECT_EQ(out.size(), c.runs ? 2u : 1u);
        EXPECT_EQ(log.lines().size(), c.runs ? 1u : 0u);
    }
}

// Without hits there are no document names to look up, but the corpus is still asked and its item
// becomes the whole result.
TEST(GraphInjection, EmptyListGetsOnlyTheCorpusLookup) {
    LookupDouble d;
    d.corpus_answer = {context(0)};
    gr::InjectionRequest r = graph_request();
    r.user_id = std::nullopt;
    LogCapture log;
    auto out = gr::inject_graph_contexts({}, r, d.lookups());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["metadata"]["user_id"], "all");
    EXPECT_TRUE(d.document_calls.empty());
    EXPECT_EQ(
        log.lines(),
        std::vector<std::string>{
            "INFO: 🧩 Rerirova 검색 후보 주입: 1개 (코퍼스 1개, 기존 결과 0개 → 최종 1개)"});

    // When neither lookup finds anything, the list keeps its one hit and no injection line is
    // written.
    LookupDouble nothing;
    LogCapture quiet;
    EXPECT_EQ(gr::inject_graph_contexts({result({{"source", "a.pdf"}})}, graph_request(), nothing.lookups()).size(),
              1u);
    EXPECT_EQ(quiet.lines(), std::vector<std::string>{});
}

// The cut comes after the injection, so injected items push hits out: one corpus item, one
// document item and five hits make seven, and a limit of three leaves room for r0 alone.
TEST(GraphInjection, OptimisationCutKeepsInjectedItemsFirst) {
    LookupDouble d;
    d.corpus_answer = {context(1)};
    d.document_answers["a.pdf"] = {context(4)};
    std::vector<Value> results;
    // All five hits name a.pdf, so they lead to one document lookup and one injected item.
    for (int i = 0; i < 5; ++i) results.push_back(result({{"source", "a.pdf"}}, ("r" + std::to_string(i)).c_str()));
    gr::InjectionRequest r = graph_request();
    r.optimization_mode = true;
    r.max_results = 3;
    LogCapture log;
    auto out = gr::inject_graph_contexts(results, r, d.lookups());
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0]["source"], "Corpus Rerirova");
    EXPECT_EQ(out[1]["source"], "a.pdf [Rerirova]");
    EXPECT_EQ(out[2]["content"], "r0");
    auto lines = log.lines();
    // The injection line comes first and the line about the cut second, following the order of the
    // two steps.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "INFO: 🚀 최적화 모드: 최종 결과 3개로 제한");

    // Any search mode; a list of exactly max_results is not cut and not logged.
    r.search_mode = "vector";
    LogCapture quiet;
    EXPECT_EQ(gr::inject_graph_contexts({results.begin(), results.begin() + 3}, r, d.lookups()).size(), 3u);
    EXPECT_EQ(quiet.lines(), std::vector<std::string>{});
    r.optimization_mode = false;
    // With optimisation off max_results is ignored, so all five hits come back although the limit
    // is still three.
    EXPECT_EQ(gr::inject_graph_contexts(results, r, d.lookups()).size(), 5u);
}

// A score that is text is not treated as zero or skipped; the TypeError leaves the step and
// reaches the caller.
TEST(GraphInjection, ScoresThatAreNoNumbersFailTheStep) {
    LookupDouble d;
    d.corpus_answer = {context("high")};
    EXPECT_THROW(gr::inject_graph_contexts({}, graph_request(), d.lookups()), common::TypeError);
}

// The same step over typed records: content and metadata of an injected item go to the fields of
// those names, and its top-level source ends up in extra. The original hit must come through
// unchanged, with nothing added to its extra.
TEST(GraphInjection, OverSearchResultRecords) {
    LookupDouble d;
    d.corpus_answer = {context(3)};
    d.document_answers["a.pdf"] = {context(10)};
    docmill::search::SearchResult hit;
    hit.content = "hit text";
    hit.metadata = {{"source", "/docs/a.pdf"}, {"final_score", 0.5}};
    LogCapture log;
    auto out = gr::inject_into_results(std::vector<docmill::search::SearchResult>{hit}, graph_request(), d.lookups());
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].content, "ctx text");
    EXPECT_EQ(out[0].extra["source"], "Corpus Rerirova");
    EXPECT_EQ(out[0].metadata["final_score"], 0.895);
    EXPECT_EQ(out[1].extra["source"], "a.pdf [Rerirova]");
    // The expected item is built with "u1", the user of the request, because the user id is
    // written into the metadata and another one would make the records differ.
    EXPECT_EQ(out[1].to_value(), gr::as_search_result(gr::document_item(context(10), "a.pdf", "u1")).to_value());
    EXPECT_EQ(out[2].to_value(), hit.to_value());
    EXPECT_TRUE(out[2].extra.empty());
}
