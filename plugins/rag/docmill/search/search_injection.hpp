// The graph-context step over the search's own result records: each record
// meets the step as {"content", "metadata", its extra keys}; injected items
// come back as records whose extra keys are the item's top-level ones.
#pragma once

#include <vector>

#include "plugins/rag/docmill/graph/context_injection.hpp"
#include "plugins/rag/docmill/search/search_result.hpp"

namespace docmill::graph {

std::vector<search::SearchResult> inject_into_results(std::vector<search::SearchResult> results,
                                                      const InjectionRequest &request, const GraphLookups &lookups);

// An injected item (or any {"content", "metadata", ...} map) as a result record.
search::SearchResult as_search_result(Value item);

}  // namespace docmill::graph
