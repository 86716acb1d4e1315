/*
 * Checks how search hits are scored and then filtered. Texts and word counts go through the
 * scoring functions, which yield keyword precision, a quality value and a weighted final score.
 * Hand-written score rows go through select_hits, which compares them with thresholds, ranks the
 * survivors and cuts the list. Its results are positions in the input vector, so the expected
 * lists hold indices and not scores.
 */
#include "plugins/rag/docmill/search/searcher_scoring.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/errors.hpp"

using namespace docmill::search;

namespace {

// Gives a text with an exact word count, each word distinct: words(3) is "w0 w1 w2" and words(0)
// is empty.
std::string words(size_t n) {
    std::string s;
    for (size_t k = 0; k < n; ++k) s += (k ? " w" : "w") + std::to_string(k);
    return s;
}

}  // namespace

TEST(SearcherScoring, KeywordPrecision) {
    // A year with a full stop attached is another word than the bare year.
    EXPECT_DOUBLE_EQ(keyword_precision("Seoul Busan 2024", "seoul and BUSAN in 2024."), 2.0 / 3);
    EXPECT_DOUBLE_EQ(keyword_precision("서울 서울 부산", "서울 대구"), 0.5);  // repeats count once
    EXPECT_DOUBLE_EQ(keyword_precision("서울 부산", "부산\t서울\n"), 1.0);
    EXPECT_EQ(keyword_precision("", "서울"), 0.0);
    EXPECT_EQ(keyword_precision(" \u3000 ", "서울"), 0.0);
}

TEST(SearcherScoring, ContentQualityByWordCount) {
    struct Case {
        size_t n;
        double expected;
    };
    // Both steps are inclusive below: 20 words still give 0.3 and 100 still give 0.6. From there
    // each word adds 0.001, so 250 words give 0.6 + 0.15 = 0.75, until 400 words reach the cap of
    // 0.9.
    for (Case c : {Case{0, 0.3}, {20, 0.3}, {21, 0.6}, {100, 0.6}, {101, 0.601}, {250, 0.75}, {400, 0.9}, {5000, 0.9}})
        EXPECT_DOUBLE_EQ(content_quality(c.n), c.expected) << c.n;
    EXPECT_DOUBLE_EQ(evaluate_4score(words(101), "", 0).content_quality, 0.601);
}

TEST(SearcherScoring, FinalScore) {
    // Keyword precision 1.0, similarity 0.8, 250 words: 0.4 + 0.24 + 0.15 + 0.1.
    FourScores s = evaluate_4score(words(250), "w1 w2", 0.8);
    EXPECT_EQ(s.keyword_precision, 1.0);
    EXPECT_EQ(s.recency_score, 1.0);
    EXPECT_DOUBLE_EQ(s.final_score, 0.89);
}

TEST(SearcherScoring, ThresholdFilter) {
    ThresholdSet defaults;
    std::vector<HitScores> hits = {
        {0.0, 0.15, 0.3, 0.5},                            // passes: inclusive tests
        {1.0 / 3, 0.1, 0.3, 0.4},                         // passes on keywords
        {0.0, 0.1, 0.9, 0.9},                             // dropped
        {std::nullopt, std::nullopt, std::nullopt, 0.7},  // scoring failed: every score counts 0
    };
    EXPECT_EQ(select_hits(hits, defaults, 5), (std::vector<size_t>{0, 1}));
    ThresholdSet zero{{0, {}}, {0, {}}, {0, {}}};
    // With thresholds of zero even the row without scores passes, and the last value alone sets
    // the order: 0.9, 0.7, 0.5, 0.4.
    EXPECT_EQ(select_hits(hits, zero, std::nullopt), (std::vector<size_t>{2, 3, 0, 1}));
}

TEST(SearcherScoring, StableRankingAndLimit) {
    ThresholdSet zero{{0, {}}, {0, {}}, {0, {}}};
    std::vector<HitScores> hits = {{1, 1, 1, 0.5}, {1, 1, 1, 0.8}, {1, 1, 1, 0.5}, {1, 1, 1, 0.8}};
    EXPECT_EQ(select_hits(hits, zero, std::nullopt), (std::vector<size_t>{1, 3, 0, 2}));
    // The limit cuts after ranking, so both 0.8 rows survive. A limit of 0 keeps nothing, while
    // nullopt means no limit.
    EXPECT_EQ(select_hits(hits, zero, 2), (std::vector<size_t>{1, 3}));
    EXPECT_TRUE(select_hits(hits, zero, 0).empty());
}

TEST(SearcherScoring, BadThresholdFailsOnlyWhenReached) {
    ThresholdSet bad;
    bad.semantic_relevance.error = "'>=' not supported between instances of 'float' and 'str'";
    // The keyword test passes, so the semantic threshold is never compared.
    EXPECT_EQ(select_hits({{1.0, 0.0, 0.5, 0.5}}, bad, 5).size(), 1u);
    EXPECT_THROW(select_hits({{0.0, 0.0, 0.5, 0.5}}, bad, 5), common::TypeError);
    EXPECT_TRUE(select_hits({}, bad, 5).empty());
}

TEST(SearcherScoring, VectorLiteralRoundTrips) {
    EXPECT_EQ(vector_literal({0.1, -2.0, 1e-05, 0.30000000000000004}), "[0.1, -2.0, 1e-05, 0.30000000000000004]");
    EXPECT_EQ(vector_literal({}), "[]");
}
