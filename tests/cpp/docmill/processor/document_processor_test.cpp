/*
 * Checks how a DocumentProcessor is filled from settings, refreshed and read by several threads.
 * Settings arrive as a callable returning a Value: initialise() runs it to build a snapshot and a
 * weight map, and reload_settings() runs it again but replaces only the snapshot. Tests read the
 * result through the pointers from snapshot() and weights(), while the hwp counters live beside
 * them and survive both calls. The threaded tests cover one build among racing callers and unmixed
 * snapshots during reloads.
 */
#include "plugins/rag/docmill/processor/document_processor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/errors.hpp"

using common::Value;
using docmill::DocumentProcessor;

namespace {

// A complete settings object that tests copy and alter. user_id has to be present even when empty,
// because a build without the key throws KeyError. The four weights are strings on purpose: they
// must reach the weight map unconverted.
Value base_settings() {
    return Value::parse(R"({
        "chunk_size": 500, "chunk_overlap": 50, "chunking_strategy": "default",
        "keyword_precision_threshold": 0.1, "semantic_relevance_threshold": 0.15,
        "content_quality_threshold": 0.3, "recency_threshold": 0.0, "user_id": "",
        "process_text_only": false, "embedding_model": "nlpai-lab/KURE-v1", "detect_column_type": false,
        "semantic_chunker": false, "semantic_chunker_model": "snunlp/KR-SBERT-V40K-klueNLI-augSTS",
        "force_pdf_conversion": false, "keyword_precision_weight": "0.35", "semantic_relevance_weight": "0.35",
        "content_quality_weight": "0.2", "recency_weight": "0.1"})");
}

}  // namespace

TEST(Processor, InitialisationCopiesTheSnapshot) {
    DocumentProcessor p;
    EXPECT_TRUE(p.initializing());
    EXPECT_EQ(p.snapshot(), nullptr);
    EXPECT_TRUE(p.initialise(base_settings));
    EXPECT_FALSE(p.initializing());
    EXPECT_TRUE(p.initialized());
    auto s = p.snapshot();
    EXPECT_EQ(s->chunk_size, 500);
    EXPECT_EQ(s->chunk_overlap, 50);
    EXPECT_EQ(s->force_pdf_conversion, false);
    // This field and min_resolution are absent from base_settings(), so the expected values are
    // the processor's own defaults.
    EXPECT_EQ(s->max_color_ratio, 0.98);
    EXPECT_EQ(s->min_resolution, 100);
    // The first four entries come from the settings and stay strings; the other nine are numeric
    // defaults.
    EXPECT_EQ(*p.weights(), Value::parse(R"({"keyword_precision": "0.35", "semantic_relevance": "0.35",
        "content_quality": "0.2", "recency": "0.1", "exact_match": 0.4, "partial_match": 0.2, "similarity": 0.12,
        "structure": 0.04, "content": 0.04, "length": 0.05, "keyword_quality": 0.35, "relevance": 0.35, "date": 0.1})"));
    EXPECT_EQ(p.hwp_stats().to_value(), Value::parse(R"({"total_processed": 0, "hwp2txt_success": 0,
        "pdf_conversion_success": 0, "hwp2html_success": 0, "failed": 0})"));
    // A second request changes nothing and reads no settings.
    p.hwp_stats().failed++;
    EXPECT_FALSE(p.initialise([]() -> Value { throw std::runtime_error("must not be called"); }));
    EXPECT_EQ(p.hwp_stats().failed.load(), 1);
}

TEST(Processor, PageRuleAndWeightsFromSettings) {
    struct Case {
        Value strategy;
        int64_t size, overlap;
    };
    // Only the exact string "page" replaces the configured 500/50 with 3000/200. "Page" and a
    // missing strategy leave the settings' sizes alone.
    const Case table[] = {{"page", 3000, 200}, {"Page", 500, 50}, {"semantic", 500, 50}, {Value(), 500, 50}};
    for (const auto &c : table) {
        Value s = base_settings();
        // A null strategy in the table means the key is removed, not stored as null.
        if (c.strategy.is_null())
            s.erase("chunking_strategy");
        else
            s["chunking_strategy"] = c.strategy;
        s["exact_match_weight"] = "0.9";  // a weight key the settings never carry still reaches the map
        DocumentProcessor p;
        p.initialise([&] { return s; });
        EXPECT_EQ(p.snapshot()->chunk_size, c.size) << c.strategy;
        EXPECT_EQ(p.snapshot()->chunk_overlap, c.overlap) << c.strategy;
        EXPECT_EQ((*p.weights())["exact_match"], "0.9");
    }
}

TEST(Processor, FailedInitialisationIsRetried) {
    DocumentProcessor p;
    Value s = base_settings();
    s.erase("user_id");
    EXPECT_THROW(p.initialise([&] { return s; }), common::KeyError);
    // A build that throws must leave the processor as if never started; otherwise the last call
    // here would return false instead of building.
    EXPECT_TRUE(p.initializing());
    EXPECT_FALSE(p.initialized());
    EXPECT_THROW(p.initialise([]() -> Value { throw common::ValueError("invalid literal for int()"); }),
                 common::ValueError);
    EXPECT_TRUE(p.initialise(base_settings));
}

TEST(Processor, ReloadReplacesSettingsButKeepsWeightsAndCounters) {
    DocumentProcessor p;
    p.initialise(base_settings);
    p.set_weights(Value::parse(R"({"keyword_precision": 1.0})"));
    p.hwp_stats().total_processed += 3;
    // Both fields are moved off their built values, one normally read from settings and one
    // defaulted to 100, so the reload has to restore each kind.
    p.set_field(&docmill::ProcessorSnapshot::process_text_only, "false");
    p.set_field(&docmill::ProcessorSnapshot::min_resolution, 5);
    Value s = base_settings();
    s["chunking_strategy"] = "page";
    s["process_text_only"] = true;
    p.reload_settings([&] { return s; });
    auto snap = p.snapshot();
    EXPECT_EQ(snap->chunk_size, 3000);
    EXPECT_EQ(snap->process_text_only, true);
    EXPECT_EQ(snap->min_resolution, 100);
    EXPECT_EQ(*p.weights(), Value::parse(R"({"keyword_precision": 1.0})"));
    EXPECT_EQ(p.hwp_stats().total_processed.load(), 3);
}

TEST(Processor, RacingFirstCallersInitialiseOnce) {
    DocumentProcessor p;
    std::atomic<int> builds{0}, ran{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            // Adds 1 only for the caller whose request did the build, so a total of 1 means seven
            // callers got false.
            ran += p.initialise([&] {
                ++builds;
                // Holds the build open so that the other threads arrive while it is still running.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return base_settings();
            });
            // Callers that lose the race may return only once the snapshot is published.
            EXPECT_NE(p.snapshot(), nullptr);
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(builds.load(), 1);
    EXPECT_EQ(ran.load(), 1);
}

TEST(Processor, ReadersSeeWholeSnapshotsDuringReloads) {
    DocumentProcessor p;
    p.initialise(base_settings);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            // One pointer serves both comparisons. Fetching the snapshot twice could straddle a
            // reload and count a tear that never happened.
            auto s = p.snapshot();
            // chunk_size and user_id always come from the same build
            if (std::to_string(s->chunk_size.get<int64_t>()) != s->user_id.get<std::string>() &&
                !(s->chunk_size == 500 && s->user_id == ""))
                ++torn;
        }
    });
    // Each round stores a matching pair, such as 7 and "7", so a snapshot mixing two rounds is
    // detected. The initial 500 with an empty user_id is the one permitted mismatch.
    for (int i = 1; i <= 200; ++i) {
        Value s = base_settings();
        s["chunk_size"] = i;
        s["user_id"] = std::to_string(i);
        p.reload_settings([&] { return s; });
    }
    // The reader loops until this is set, so it has to come before the join.
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

TEST(Processor, ProcessWideInstanceIsOne) {
    auto a = DocumentProcessor::allocate();
    EXPECT_EQ(DocumentProcessor::allocate(), a);
    EXPECT_EQ(DocumentProcessor::instance(), a);
}
