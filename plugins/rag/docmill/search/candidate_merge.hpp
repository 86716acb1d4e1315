// The merge of keyword, question and vector candidates: each chunk text once,
// the first source that found it winning, tagged with its source, sorted by
// distance and cut into the two groups the scoring reads.
#pragma once

#include "plugins/rag/docmill/search/query_keywords.hpp"

namespace docmill::search {

struct MergeResult {
    std::vector<MergedCandidate> all_results;  // sorted by distance (stable)
    // The keyword group, then the vector group: each the first top_k * 1.5 of its kind.
    std::vector<MergedCandidate> results_to_score;
    size_t keyword_to_score = 0;  // the size of each group
    size_t vector_to_score = 0;
    std::vector<std::string> scoring_keywords;
    size_t seen_count = 0;
};

// nullopt when nothing at all was found (the search ends with no result).
// Throws for a candidate whose metadata is not a map or a top_k that is no integer.
// The keyword candidates are taken over: their texts are not copied.
std::optional<MergeResult> merge_candidates(std::vector<KeywordCandidate> keyword_results,
                                            const std::vector<QuestionMatch> &question_results,
                                            const Value &vector_results, const QueryKeywords &keywords,
                                            const Value &rag_settings);

}  // namespace docmill::search
