// The per-call settings of a search: header lines, optimisation flags, the
// fresh settings with the caller's temporary settings laid over them, the
// search mode and graph flags, and the fold of "RAG_" overrides.
#pragma once

#include "plugins/rag/docmill/search/hybrid_types.hpp"

namespace docmill::search {

struct OptimizationFlags {
    Value is_optimization_mode = nullptr;  // kept as given; counts by its truth
    Value max_results = 100;
    Value early_stopping = false;

    bool on() const { return common::truthy(is_optimization_mode); }
};

struct SearchModes {
    std::string search_mode = "vector";
    bool enable_graphrag = true;
    std::string graphrag_mode = "hybrid";
    Value enable_rerirova = false;
};

struct SearchSettings {
    Value rag_settings;  // the snapshot every later stage reads
    OptimizationFlags optimization;
    SearchModes modes;
};

// A max_results that is no count of results gives way to 100, with a warning line.
OptimizationFlags optimization_flags(const std::optional<Value> &optimization_settings);

// `fresh` is a new settings record (get_rag_settings). Writes the header and
// mode lines. Throws when a "RAG_" override looks numeric but is no number. A
// top_k that is no count of results, or a score threshold that is no number,
// gives way to the configured one, with a warning line.
SearchSettings build_search_settings(const HybridRequest &request, Value fresh);

// The "RAG_" fold alone: a value that is a number, or a text of digits once its
// points are removed, becomes a float; other values stay.
Value fold_value(const Value &v);

}  // namespace docmill::search
