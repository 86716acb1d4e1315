// What happens to the passed results between the gate and the final cut: the
// ranking by rounded final score with its summary, and the allocation over
// three match categories (40/30/30 % of top_k) taking sources in turn, so that
// one file cannot fill a category alone.
#pragma once

#include "plugins/rag/docmill/search/search_result.hpp"

namespace docmill::search {

// Stable sort by metadata final_score, highest first, then the summary lines.
// `candidate_count` is the number of distinct chunks the merge admitted.
void rank_results(std::vector<SearchResult> &processed, const std::string &query, size_t candidate_count);

// The category shares of `top_k` as the allocation computes them: max(1, int(top_k * share)).
int64_t category_allocation(int64_t top_k, double share);

// The allocated list (exact-keyword, then partial-keyword, then semantic
// block). The exact threshold is the fresh settings' keyword_precision_threshold
// (0.7 when absent), the partial threshold half of it. Throws when the
// threshold is no number. Logs the category and source-diversity lines.
std::vector<SearchResult> allocate_results(const std::vector<SearchResult> &processed, int64_t top_k,
                                           const Value &fresh_settings);

}  // namespace docmill::search
