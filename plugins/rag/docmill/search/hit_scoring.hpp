// The scoring of one search's merged candidates: nine component scores, the
// four core scores (keyword precision, semantic relevance, content quality,
// recency), the weighted final score, and the threshold gate that turns each
// passing candidate into a SearchResult. Pure apart from log lines and the
// relevance and embedding work the caller's services do.
#pragma once

#include <functional>

#include "plugins/rag/docmill/search/candidate_merge.hpp"
#include "plugins/rag/docmill/search/recency.hpp"
#include "plugins/rag/docmill/search/relevance.hpp"
#include "plugins/rag/docmill/search/search_result.hpp"

namespace docmill::search {

// Gate thresholds and final-score weights, read from one fresh settings record
// (never the call's temporary settings). Throw when a value is no number.
struct GateThresholds {
    double keyword_precision = 0.1;
    double semantic_relevance = 0.15;
    double content_quality = 0.3;
    double recency = 0.0;
};
struct FinalWeights {
    double keyword_precision = 0;
    double semantic_relevance = 0;
    double content_quality = 0;
    double recency = 0;
};
GateThresholds gate_thresholds(const Value &fresh_settings);
FinalWeights final_weights(const Value &fresh_settings);

struct ScoringInput {
    std::string query;
    QueryKeywords keywords;                     // the query's keywords and phrase flag
    std::vector<std::string> scoring_keywords;  // from the merge
    Value thresholds;                           // the snapshot's map every record carries
    GateThresholds gate;
    FinalWeights weights;
};

struct ScoringServices {
    // calculate_relevance_score(query, text) as this search computes it,
    // unrounded, given the text's tokens and quality scores.
    std::function<double(const std::string &text, const PreparedDocument &prepared)> relevance;
    double chunk_size = 0;
    RecencyClock clock;
};

struct ScoredCandidate {
    CandidateScores scores;
    std::vector<HitMatch> exact_matches, partial_matches;
};

// The scores of one candidate (steps a to j); throws what a scorer throws.
ScoredCandidate score_candidate(const MergedCandidate &candidate, const ScoringInput &input,
                                const ScoringServices &services);

// True when the gate lets the scores through; logs the pass or fail line.
bool gate(const CandidateScores &scores, const Value &chunk_metadata, const GateThresholds &thresholds);

// Every candidate of results_to_score scored and gated, in candidate order:
// the records of those that passed (processed_results, not yet ranked).
std::vector<SearchResult> score_candidates(const MergeResult &merged, const ScoringInput &input,
                                           const ScoringServices &services);

}  // namespace docmill::search
