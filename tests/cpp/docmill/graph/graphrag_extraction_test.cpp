// The GraphRAG processor's pure parts: one initialisation with waiters and
// retries, the configuration reading, and the extraction over fake ports
// (reply keys with Python's dict rules, owners and labels per call).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/errors.hpp"
#include "plugins/rag/docmill/graph/extraction.hpp"
#include "plugins/rag/docmill/graph/graphrag_processor.hpp"

namespace gr = docmill::graph;
using common::Value;

namespace {

TEST(GraphRagInitialisation, WaitersShareOneRunAndAFailureIsRetried) {
    gr::Initialisation once;
    std::atomic<int> runs{0};
    std::atomic<int> failures{0};
    std::atomic<int> arrived{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            // Counted before run() is entered, so the attempt below can wait for callers that are
            // about to block on it.
            ++arrived;
            try {
                once.run([&] {
                    ++runs;
                    // Every caller is at the door before the attempt ends, however
                    // late a busy machine starts its thread.
                    for (int n = 0; n < 500 && arrived < 6; ++n)
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    // A thread raises `arrived` just before it calls run(). This pause gives the
                    // last one time to get inside and wait, before the failure ends the attempt.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    throw common::ValueError("설정 실패");
                });
            } catch (const common::ValueError &e) {
                // A waiter receives the same exception type and message as the caller whose
                // attempt failed.
                EXPECT_STREQ(e.what(), "설정 실패");
                ++failures;
            }
        });
    for (auto &t : threads) t.join();
    // Each caller either ran a failing attempt or received the failure it waited for.
    EXPECT_EQ(failures, 6);
    // The exact number is left open: a thread that enters after the failure starts an attempt of
    // its own. Fewer than six runs for six callers proves that at least one shared another's run.
    EXPECT_GE(runs, 1);
    EXPECT_LT(runs, 6);
    // A failure leaves the object neither done nor running, which is what makes the next attempt
    // possible.
    EXPECT_FALSE(once.done());
    EXPECT_FALSE(once.running());

    // The result tells whether this call did the work: true for the run that succeeds, false
    // afterwards, when the function passed in is not called.
    EXPECT_TRUE(once.run([] {}));
    EXPECT_TRUE(once.done());
    EXPECT_FALSE(once.run([] { FAIL() << "ran twice"; }));
}

TEST(GraphRagConfiguration, ValuesAsInitialisationReadsThem) {
    // The overlap is given as text to check that numeric text is converted. Values absent from the
    // settings, such as the model name and the entity types, come from the default configuration.
    Value settings = {{"chunk_size", 640}, {"chunk_overlap", "32"}, {"enable_graphrag", "TRUE"}};
    gr::ProcessorValues v = gr::read_processor_values(settings, gr::default_graphrag_config());
    EXPECT_EQ(v.embedding_model, "nlpai-lab/KURE-v1");
    EXPECT_EQ(v.chunk_size, 640);
    EXPECT_EQ(v.chunk_overlap, 32);
    EXPECT_EQ(v.max_gleanings, 1);
    EXPECT_EQ(v.entity_types, (std::vector<std::string>{"organization", "person", "geo", "technology", "product"}));
    EXPECT_TRUE(v.community_detection);
    EXPECT_TRUE(v.enabled);

    struct Case {
        Value enable;
        bool on;
    };
    // Only the boolean true and the text "true" in any case switch it on. The number 1, "1" and
    // "yes" do not, which is stricter than the switch for the lookups, graph_switch_on.
    for (const Case &c : {Case{true, true}, Case{false, false}, Case{"yes", false}, Case{"1", false}, Case{1, false},
                          Case{"True", true}})
        EXPECT_EQ(gr::read_processor_values({{"enable_graphrag", c.enable}}, Value::object()).enabled, c.on)
            << c.enable.dump();

    Value config = {{"RAG_GRAPHRAG_ENTITY_TYPES", "a, b,"}, {"RAG_GRAPHRAG_COMMUNITY_DETECTION", "TRUE"}};
    v = gr::read_processor_values(Value::object(), config);
    // The list is split at commas and nothing else: the blank before "b" stays, and the trailing
    // comma yields an empty type.
    EXPECT_EQ(v.entity_types, (std::vector<std::string>{"a", " b", ""}));
    EXPECT_TRUE(v.community_detection);
    // Neither the settings nor this configuration gives a chunk size, so the built-in 1200
    // applies.
    EXPECT_EQ(v.chunk_size, 1200);
    // A number that cannot be parsed and a configuration that is not a map raise different error
    // types; neither falls back to a default.
    EXPECT_THROW(gr::read_processor_values(Value::object(), {{"RAG_GRAPHRAG_MAX_GLEANINGS", "x"}}), common::ValueError);
    EXPECT_THROW(gr::read_processor_values(Value::object(), Value::array()), common::TypeError);
}

// Returns `reply` as text whatever the messages are, and checks on the way that each request asks
// for 4000 tokens.
struct FakeModel : gr::ExtractionModel {
    std::string reply;
    std::string open() override { return "ollama/m"; }
    gr::ModelReply call(const Value &, int max_tokens) override {
        EXPECT_EQ(max_tokens, 4000);
        gr::ModelReply r;
        r.kind = gr::ModelReply::Kind::text;
        r.text = reply;
        return r;
    }
};

// Records the writes in order for the test to inspect. Ids are the count after insertion, so the
// first entity gets 1; the relationship checks depend on that.
struct FakeStore : gr::ExtractionStore {
    std::vector<gr::EntityWrite> entities;
    std::vector<gr::RelationshipWrite> relationships;
    std::optional<int64_t> add_entity(const gr::EntityWrite &e) override {
        entities.push_back(e);
        return static_cast<int64_t>(entities.size());
    }
    void add_relationship(const gr::RelationshipWrite &r) override { relationships.push_back(r); }
};

TEST(GraphRagExtraction, NamesFollowDictRulesAndRowsCarryTheCallsOwnerAndLabels) {
    FakeModel model;
    // 1 and True and 1.0 are one key; "1" is another.
    model.reply = R"({"entities": [{"name": 1, "type": "t"}, {"name": "1", "type": "t"}, {"name": "B", "type": "t"}],
        "relationships": [{"source": true, "target": "B"}, {"source": 1.0, "target": "1"}, {"source": "B", "target": 2}]})";
    FakeStore store;
    gr::ExtractionCall call;
    call.text = "본문";
    call.chunk_id = "문서.pdf_chunk_2";
    call.document_name = "문서.pdf";
    call.user_id = "u7";
    // The reply uses the type "t", which is not in this list, and its entities are stored all the
    // same: the reply is not filtered by type.
    call.entity_types = {"organization"};
    std::optional<Value> r = gr::extract_entities_and_relationships(model, &store, call);
    ASSERT_TRUE(r);
    ASSERT_EQ(store.entities.size(), 3u);
    // The name keeps its decoded type, an integer here, and is not turned into text.
    EXPECT_EQ(std::get<int64_t>(store.entities[0].name), 1);
    for (const auto &e : store.entities) {
        EXPECT_EQ(e.user_id, std::optional<std::string>("u7"));
        EXPECT_EQ(e.source_docs, (std::vector<std::string>{"문서.pdf_chunk_2", "문서.pdf"}));
    }
    ASSERT_EQ(store.relationships.size(), 2u);
    EXPECT_EQ(std::get<int64_t>(store.relationships[0].source_entity_id), 1);
    EXPECT_EQ(std::get<int64_t>(store.relationships[0].target_entity_id), 3);
    EXPECT_EQ(std::get<int64_t>(store.relationships[1].target_entity_id), 2);
    // The reply gives no weight, so 1 is filled in.
    EXPECT_EQ(std::get<int64_t>(store.relationships[1].weight), 1);
    EXPECT_EQ((*r)["entities"][2]["source_documents"], Value({"문서.pdf_chunk_2", "문서.pdf"}));
}

TEST(GraphRagExtraction, PromptKeepsTypesAsStoredAndTheChunkWhole) {
    std::string p = gr::extraction_prompt("줄1\n줄2", {" a", ""});
    // The types are joined with a comma and a blank without trimming: " a" and "" become " a, ",
    // which accounts for the double blank before "a" and the trailing one.
    EXPECT_NE(p.find("\n**허용된 엔티티 유형:**  a, \n"), std::string::npos);
    EXPECT_NE(p.find("\n```\n줄1\n줄2\n\n```\n"), std::string::npos);
    // The prompt starts with a newline but ends right after the colon, so a newline added at the
    // end would fail the next check.
    EXPECT_EQ(p.substr(0, 1), "\n");
    EXPECT_EQ(p.substr(p.size() - std::string("지금 JSON으로만 응답하세요:").size()), "지금 JSON으로만 응답하세요:");
}

}  // namespace
