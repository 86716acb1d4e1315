// The stand-alone searcher's simplified four-score evaluation, its threshold
// filter and its ranking, over plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace docmill::search {

struct FourScores {
    double keyword_precision = 0;
    double semantic_relevance = 0;
    double content_quality = 0;
    double recency_score = 0;
    double final_score = 0;
};

// Share of the distinct lower-cased whitespace-separated query words that are
// also words of the content; 0 for a query without words.
double keyword_precision(std::string_view query, std::string_view content);
// From the content's word count: 0.3 up to 20 words, 0.6 up to 100, then 0.5 + n/1000 capped at 0.9.
double content_quality(size_t word_count);
FourScores evaluate_4score(std::string_view content, std::string_view query, double similarity);

// A threshold as the caller configured it: a number, or the error that
// comparing with it raises (a text value, or settings that cannot be looked up).
struct Threshold {
    double value = 0;
    std::string error;  // non-empty: comparing throws common::TypeError(error)
};

struct ThresholdSet {
    Threshold keyword_precision{0.1, {}};
    Threshold semantic_relevance{0.15, {}};
    Threshold content_quality{0.3, {}};
};

// What the filter and the ranking read of one hit; a missing score counts as 0.
struct HitScores {
    std::optional<double> keyword_precision;
    std::optional<double> semantic_relevance;
    std::optional<double> content_quality;
    double final_score = 0;
};

// Indices of the hits that pass (kp >= T1 or sr >= T2) and cq >= T3, tested
// lazily in that order, best final score first (stable), at most `top_k`
// (none: all). A threshold's error is thrown only when its test is reached.
std::vector<size_t> select_hits(const std::vector<HitScores> &hits, const ThresholdSet &thresholds,
                                std::optional<int64_t> top_k);

// pgvector's input form: shortest round-trip components, ", " separated, in brackets.
std::string vector_literal(const std::vector<double> &v);

}  // namespace docmill::search
