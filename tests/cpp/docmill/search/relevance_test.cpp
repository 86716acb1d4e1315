#include "plugins/rag/docmill/search/relevance.hpp"

#include <gtest/gtest.h>

#include <map>

#include "plugins/rag/docmill/search/text_scores.hpp"

using namespace docmill::search;

namespace {

using WeightMap = std::map<std::string, double, std::less<>>;

WeightLookup lookup(const WeightMap &m) {
    return [&m](std::string_view key) -> std::optional<double> {
        auto it = m.find(key);
        if (it == m.end()) return std::nullopt;
        return it->second;
    };
}

// The map the processor builds at construction, and the one a search sets from default settings.
const WeightMap PROCESSOR_WEIGHTS = {{"exact_match", 0.4}, {"partial_match", 0.2}, {"similarity", 0.12},
                                     {"structure", 0.04},  {"content", 0.04},      {"length", 0.05}};
const WeightMap SEARCH_WEIGHTS = {{"exact_match", 0.35}, {"partial_match", 0.175}, {"similarity", 0.35},
                                  {"structure", 0.1},    {"content", 0.1},         {"length", 0.06}};

RelevanceContext context(const WeightMap &weights, double similarity = 0.5, double chunk_size = 1000) {
    return {lookup(weights), [similarity](std::string_view, std::string_view) { return similarity; }, chunk_size};
}

}  // namespace

TEST(ExactMatchScore, Examples) {
    std::vector<KeywordMatch> none;
    EXPECT_EQ(exact_match_score(none, 3, 0.9), 0.0);
    std::vector<KeywordMatch> one = {{"a", "a", 1.0}};
    EXPECT_EQ(exact_match_score(one, 0, 0.9), 0.0);
    EXPECT_DOUBLE_EQ(exact_match_score(one, 4, 0.9), 0.7 + 0.3 * 0.25);  // one of four: 0.775
    std::vector<KeywordMatch> all = {{"a", "a", 1.0}, {"b", "b", 1.0}};
    EXPECT_DOUBLE_EQ(exact_match_score(all, 2, 0.9), 1.0);
    std::vector<KeywordMatch> partial = {{"데이터", "데이터베이스", 0.4}};
    EXPECT_EQ(exact_match_score(partial, 1, 0.9), 0.0);
    EXPECT_DOUBLE_EQ(exact_match_score(partial, 2, 0.4), 0.7 + 0.3 * 0.5);  // threshold at the score counts
    // An exact match of the empty keyword gets no 0.7 floor.
    std::vector<KeywordMatch> empty_kw = {{"", "", 1.0}};
    EXPECT_DOUBLE_EQ(exact_match_score(empty_kw, 2, 0.9), 0.5);
}

TEST(Relevance, BlendWorkedExample) {
    // 4 keywords, one exact, one partial at 0.4; similarity 0.5, structure 0.35,
    // content 0.75, length 1.0: 0.274 / 0.85 plus a bonus of 0.2 + 0.1.
    std::vector<KeywordMatch> matches = {{"a", "a", 1.0}, {"bcd", "bcdefg", 0.4}};
    double got = blend_relevance(matches, 4, 0.5, 0.35, 0.75, 1.0, lookup(PROCESSOR_WEIGHTS));
    double expected = 0.25 * 0.4 / 0.85 + 0.1 * 0.2 / 0.85 + 0.5 * 0.12 / 0.85 + 0.35 * 0.04 / 0.85 +
                      0.75 * 0.04 / 0.85 + 1.0 * 0.05 / 0.85 + (0.2 + 0.1);
    EXPECT_DOUBLE_EQ(got, expected);
    EXPECT_NEAR(got, 0.6224, 1e-4);
}

TEST(Relevance, BonusCapsAtOneAndDefaultsApply) {
    std::vector<KeywordMatch> five(5, KeywordMatch{"a", "a", 1.0});
    EXPECT_EQ(blend_relevance(five, 5, 0.0, 0.0, 0.0, 0.0, lookup(PROCESSOR_WEIGHTS)), 1.0);
    // An empty map: defaults 0.2/0.07/0.5/0.01/0.01/0.01 (total 0.8).
    WeightMap empty;
    double got = blend_relevance({}, 2, 0.8, 1.0, 1.0, 1.0, lookup(empty));
    EXPECT_DOUBLE_EQ(got, 0.8 * 0.5 / 0.8 + 0.01 / 0.8 + 0.01 / 0.8 + 0.01 / 0.8);
    // A threshold in the weight map moves the exact/partial split.
    WeightMap low = PROCESSOR_WEIGHTS;
    low["keyword_precision_threshold"] = 0.3;
    std::vector<KeywordMatch> partial = {{"bcd", "bcdefg", 0.4}};
    EXPECT_GT(blend_relevance(partial, 1, 0, 0, 0, 0, lookup(low)),
              blend_relevance(partial, 1, 0, 0, 0, 0, lookup(PROCESSOR_WEIGHTS)));
}

TEST(Relevance, ZeroWeightsDivideByZero) {
    WeightMap zero = {{"exact_match", 0}, {"partial_match", 0}, {"similarity", 0},
                      {"structure", 0},   {"content", 0},       {"length", 0}};
    EXPECT_THROW(blend_relevance({}, 1, 0, 0, 0, 0, lookup(zero)), ZeroDivisionError);
}

TEST(Relevance, BlankQueryGivesWeightedQualitySum) {
    // Full structure, content and length scores.
    const std::string doc = "제1장 개요\n\n" + std::string(200, 'a') + ". 끝.";
    ASSERT_EQ(structure_score(doc), 1.0);
    ASSERT_EQ(content_score(doc), 1.0);
    EXPECT_NEAR(relevance_score(" \t", doc, context(PROCESSOR_WEIGHTS)), 0.13, 1e-15);
    EXPECT_NEAR(relevance_score("", doc, context(SEARCH_WEIGHTS)), 0.26, 1e-15);
    // No defaults on this path: a missing entry is a KeyError.
    WeightMap missing = {{"structure", 0.1}, {"content", 0.1}};
    EXPECT_THROW(relevance_score("", doc, context(missing)), common::KeyError);
}

TEST(Relevance, StopWordQueryGivesHalfTheStructure) {
    // Structure 0.6: the base 0.35 and two sentence ends.
    const std::string doc = "첫 문장. 둘째 문장.";
    EXPECT_DOUBLE_EQ(relevance_score("무엇 어떻게 알려주세요", doc, context(PROCESSOR_WEIGHTS)), 0.6 * 0.5);
}

TEST(Relevance, DocumentWithoutKeywordsScoresFromSimilarityAndQuality) {
    const std::string doc = "부산 해운대 바다";
    double got = relevance_score("인공지능 분석", doc, context(SEARCH_WEIGHTS, 0.3));
    double total = 0.35 + 0.175 + 0.35 + 0.1 + 0.1 + 0.06;
    // Structure 0.35 (no heading, paragraph or sentence end), content 1.0 (clean
    // text), length 9 of the 150 characters where the window starts.
    double expected = 0.3 * 0.35 / total + 0.35 * 0.1 / total + 1.0 * 0.1 / total + (9.0 / 150) * 0.06 / total;
    EXPECT_DOUBLE_EQ(got, expected);
}

TEST(Relevance, EndToEndWithTokenizedKeywords) {
    // Query keywords 인공지능, 데이터, 분석기 (from 분석기를); the document holds 인공지능
    // exactly and 데이터 inside 데이터베이스 (0.4): one exact, one partial, one missing.
    const std::string doc = "인공지능 데이터베이스 구축";
    double sim = 0.25;
    double got = relevance_score("인공지능 데이터 분석기를", doc, context(PROCESSOR_WEIGHTS, sim));
    double s = 0.35, c = 1.0, l = 14.0 / 150;  // as in the case above, for 14 characters
    double expected = (1.0 / 3) * 0.4 / 0.85 + (0.4 / 3) * 0.2 / 0.85 + sim * 0.12 / 0.85 + s * 0.04 / 0.85 +
                      c * 0.04 / 0.85 + l * 0.05 / 0.85 + (0.2 + 0.1);
    EXPECT_DOUBLE_EQ(got, expected);
}
