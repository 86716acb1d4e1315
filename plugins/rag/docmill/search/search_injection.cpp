/*
 * Carries search records through the graph-context step, which works on plain maps: each record
 * becomes a map, the step runs over all of them, and every item it returns is turned back into a
 * record.
 */
#include "plugins/rag/docmill/search/search_injection.hpp"

#include "plugins/rag/docmill/graph/graph_text.hpp"

namespace docmill::graph {

// Takes the item by value so that its parts can be moved out. stored_path stays empty, as no key
// of the map fills it.
search::SearchResult as_search_result(Value item) {
    search::SearchResult out;
    for (auto it = item.begin(); it != item.end(); ++it) {
        if (it.key() == "content")
            out.content = it->is_string() ? it->get<std::string>() : text_form(*it);
        else if (it.key() == "metadata")
            out.metadata = std::move(*it);
        else
            out.extra[it.key()] = std::move(*it);
    }
    return out;
}

std::vector<search::SearchResult> inject_into_results(std::vector<search::SearchResult> results,
                                                      const InjectionRequest &request, const GraphLookups &lookups) {
    std::vector<Value> records;
    records.reserve(results.size());
    for (const auto &r : results) records.push_back(r.to_value());
    // The maps hold their own copies, so the originals can be released before the step runs.
    results.clear();
    // A record and its map form carry the same keys, so the way back loses nothing.
    std::vector<Value> finished = inject_graph_contexts(std::move(records), request, lookups);
    std::vector<search::SearchResult> out;
    out.reserve(finished.size());
    for (auto &v : finished) out.push_back(as_search_result(std::move(v)));
    return out;
}

}  // namespace docmill::graph
