// The merge of keyword, question and vector candidates: each chunk text once,
// the first source that found it winning, tagged with its source, sorted by
// distance and cut into the two groups the scoring reads.
#pragma once

#include "plugins/rag/docmill/search/query_keywords.hpp"

namespace docmill::search {

struct MergeResult {
    std::vector<MergedCandidate> all_results;  // sorted by distance (stable)
    std::vector<MergedCandidate> keyword_to_score;
    std::vector<MergedCandidate> vector_to_score;
    std::vector<MergedCandidate> results_to_score;  // keyword_to_score then vector_to_score
    std::vector<std::string> scoring_keywords;
    size_t seen_count = 0;
};

// nullopt when nothing at all was found (the search ends with no result).
// Throws for a candidate whose metadata is not a map or a top_k that is no integer.
std::optional<MergeResult> merge_candidates(const std::vector<KeywordCandidate> &keyword_results,
                                            const std::vector<QuestionMatch> &question_results,
                                            const Value &vector_results, const QueryKeywords &keywords,
                                            const Value &rag_settings);

}  // namespace docmill::search
