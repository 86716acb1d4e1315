// Query embedding and vector retrieval: the query vector (the host's
// embedding service when it publishes one, else the processor's awaited
// embedding), the optional CLIP text vector, the result count, one store query.
#pragma once

#include <functional>

#include "plugins/rag/docmill/search/search_scope.hpp"
#include "plugins/rag/docmill/search/search_settings.hpp"

namespace docmill::search {

// What the phase reaches outside itself. Vectors are lists of numbers.
struct VectorSources {
    // The host service's get_search_embedding(query, suppress_log=True);
    // nullopt when no loaded module publishes a service offering it. Throws on failure.
    std::function<std::optional<Value>(const std::string &)> host_search_embedding;
    // The awaited _create_embedding_async(query, thread_pool=...).
    std::function<Value(const std::string &)> create_embedding_async;
    // False when no image model can be had.
    std::function<bool()> image_model_available;
    // The CLIP text vector, or null.
    std::function<Value(const std::string &)> create_image_embedding;
    // collection.query(**params) -> StoreQueryResult.
    std::function<Value(const Value &)> store_query;
};

// top_k x 3, bounded in optimisation mode. Throws for a top_k that is no integer.
int64_t vector_result_count(const Value &rag_settings, const OptimizationFlags &optimization);

// Whether the image side is attempted (and the disabled-image line when not).
bool image_side_attempted(const Value &rag_settings);

struct VectorRetrieval {
    Value vector_results;  // StoreQueryResult
    double query_embedding_seconds = 0;
    double vector_search_seconds = 0;
};

VectorRetrieval vector_retrieval(const VectorSources &sources, const std::string &query, const SearchSettings &settings,
                                 const SearchScope &scope, const HybridRequest &request);

// Removes from every inner list of a StoreQueryResult the hits outside the
// caller's file filters (within_file_filters), and those without a metadata
// map when such a filter is given; returns how many went.
size_t drop_hits_outside_filters(Value &vector_results, const SearchScope &scope, const HybridRequest &request);

}  // namespace docmill::search
