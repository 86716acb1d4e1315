// The last step of the hybrid search: in the mode "vector+rerirova" with the
// graph switch on, the graph contexts of the user's corpus and of each
// distinct source document among the results are put in front of them as
// result items; then, in optimisation mode, the list is cut to the call's
// maximum result count (injected items, standing first, go last).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace docmill::graph {

using common::Value;

// The two graph-context lookups as the search calls them; both blocking.
struct GraphLookups {
    std::function<std::vector<Value>(const std::string &query, const std::optional<std::string> &user_id)> corpus;
    // Asks for one record of the document named `source_filename`.
    std::function<std::vector<Value>(const std::string &query, const std::string &source_filename,
                                     const std::optional<std::string> &user_id)>
        document;
};

// The lookups over fresh settings and the real file system.
GraphLookups default_graph_lookups();

struct InjectionRequest {
    std::string query;
    std::optional<std::string> user_id;  // as the caller passed it
    std::string search_mode;             // normalised
    Value enable_rerirova = false;       // the search's own reading; counts by truth
    Value optimization_mode = nullptr;   // counts by truth
    Value max_results = 100;
};

// The corpus item and the document item for a context record; `name` is the
// document's base name. Scores are not rounded.
Value corpus_item(const Value &context, const std::optional<std::string> &user_id);
Value document_item(const Value &context, const std::string &name, const std::optional<std::string> &user_id);

// Injection, then the optimisation limit, with their log lines. Throws for a
// context whose score is not a number or a max_results that is not an integer
// (the search's failure path answers those).
std::vector<Value> inject_graph_contexts(std::vector<Value> results, const InjectionRequest &request,
                                         const GraphLookups &lookups);

}  // namespace docmill::graph
