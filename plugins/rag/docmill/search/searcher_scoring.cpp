/*
 * Rates a chunk against a query and picks the hits worth returning. evaluate_4score combines word
 * overlap, the given similarity, text length and a constant into one weighted sum; select_hits
 * filters on three of the scores and sorts by the final one. The functions keep no state between
 * calls.
 */
#include "plugins/rag/docmill/search/searcher_scoring.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace docmill::search {

double keyword_precision(std::string_view query, std::string_view content) {
    const std::string query_lower = common::text::lower(query);
    // The views point into the lowered string, which must stay alive and unchanged until the
    // counting is done. For the query "red red car" and the content "the car", one of two distinct
    // words is found, giving 0.5.
    std::vector<std::string_view> query_list = common::text::split_views(query_lower);
    if (query_list.empty()) return 0.0;
    const std::string content_lower = common::text::lower(content);
    std::vector<std::string_view> content_list = common::text::split_views(content_lower);
    std::unordered_set<std::string_view> content_words(content_list.begin(), content_list.end());
    std::unordered_set<std::string_view> query_words(query_list.begin(), query_list.end());
    size_t found = 0;
    for (std::string_view w : query_words) found += content_words.count(w);
    return static_cast<double>(found) / static_cast<double>(query_words.size());
}

double content_quality(size_t word_count) {
    if (word_count > 100) return std::min(0.5 + static_cast<double>(word_count) / 1000.0, 0.9);
    if (word_count > 20) return 0.6;
    return 0.3;
}

FourScores evaluate_4score(std::string_view content, std::string_view query, double similarity) {
    FourScores s;
    s.keyword_precision = keyword_precision(query, content);
    s.semantic_relevance = similarity;
    // The quality stops growing at 400 words.
    s.content_quality = content_quality(common::text::split_views(content, 1000).size());
    s.recency_score = 1.0;
    // The weights add up to 1. With precision 0.5, similarity 0.8 and 50 words the sum is 0.2 +
    // 0.24 + 0.12 + 0.1 = 0.66.
    s.final_score =
        0.4 * s.keyword_precision + 0.3 * s.semantic_relevance + 0.2 * s.content_quality + 0.1 * s.recency_score;
    return s;
}

namespace {

// A NaN score compares false and so fails its threshold.
bool at_least(double score, const Threshold &t) {
    if (!t.error.empty()) throw common::TypeError(t.error);
    return score >= t.value;
}

// NaN (a zero vector's cosine) ranks last instead of breaking the ordering.
double rank_key(double v) { return std::isnan(v) ? -INFINITY : v; }

}  // namespace

std::vector<size_t> select_hits(const std::vector<HitScores> &hits, const ThresholdSet &thresholds,
                                std::optional<int64_t> top_k) {
    std::vector<size_t> kept;
    for (size_t k = 0; k < hits.size(); ++k) {
        const HitScores &h = hits[k];
        // Short-circuiting matters here: the semantic threshold, and any error it carries, is
        // reached only when keyword precision has failed.
        bool relevant = at_least(h.keyword_precision.value_or(0.0), thresholds.keyword_precision) ||
                        at_least(h.semantic_relevance.value_or(0.0), thresholds.semantic_relevance);
        if (relevant && at_least(h.content_quality.value_or(0.0), thresholds.content_quality)) kept.push_back(k);
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [&](size_t a, size_t b) { return rank_key(hits[a].final_score) > rank_key(hits[b].final_score); });
    if (top_k) {
        // A slice [:top_k]: a negative bound counts from the end.
        int64_t n = static_cast<int64_t>(kept.size());
        // With 5 hits kept, a top_k of -2 leaves 3, -7 leaves none and 10 leaves all 5.
        int64_t stop = *top_k < 0 ? std::max<int64_t>(n + *top_k, 0) : std::min<int64_t>(*top_k, n);
        kept.resize(static_cast<size_t>(stop));
    }
    return kept;
}

std::string vector_literal(const std::vector<double> &v) {
    std::string out = "[";
    for (size_t k = 0; k < v.size(); ++k) {
        if (k) out += ", ";
        out += common::text::float_repr(v[k]);
    }
    out += "]";
    return out;
}

}  // namespace docmill::search
