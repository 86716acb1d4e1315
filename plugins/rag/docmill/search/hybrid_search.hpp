// DocumentProcessor.search, the frame: start record, readiness of the model
// and the store, the phases in order with their timers, the timing report,
// the completion record, and the one failure path that turns every ordinary
// error into an empty result.
//
// Threads: `hybrid_search` runs off the event loop on a thread of its own,
// without the GIL. Everything it reaches outside C++ goes through SearchHost,
// whose implementation takes the GIL for each call and awaits host coroutines
// on the caller's loop. Cancellation (common::CancelledError) and host
// interrupts (docmill::Interrupt) pass through the failure path untouched.
#pragma once

#include <exception>
#include <functional>

#include "plugins/rag/docmill/search/candidate_merge.hpp"
#include "plugins/rag/docmill/search/keyword_presearch.hpp"
#include "plugins/rag/docmill/search/question_retrieval.hpp"
#include "plugins/rag/docmill/search/recency.hpp"
#include "plugins/rag/docmill/search/search_result.hpp"
#include "plugins/rag/docmill/search/vector_retrieval.hpp"

namespace docmill::search {

class SearchHost {
  public:
    virtual ~SearchHost() = default;

    // The host's application log (module `utils`). The start record is
    // awaited on the caller's loop; the other two are plain calls. Each
    // throws when the operation cannot be bound or fails.
    virtual void log_user_action(const Value &record) = 0;
    virtual void log_performance(const Value &record) = 0;
    virtual void log_error(const Value &context, const std::exception_ptr &error) = 0;

    // The processor's `model`: present and not None; load stores
    // get_embedding_model(settings, logger) there and says whether it is not None.
    virtual bool model_present() = 0;
    virtual bool load_model() = 0;
    // The processor's `collection`: present and not None; fetch stores the
    // shared store there (throws when it cannot be had); clear sets None.
    virtual bool collection_present() = 0;
    virtual void fetch_collection() = 0;
    virtual void clear_collection() = 0;
    virtual bool collection_truthy() = 0;

    // A fresh settings record.
    virtual Value fresh_settings() = 0;
    // The processor's new weights map.
    virtual void set_weights(const Value &weights) = 0;

    virtual DbAccess db() = 0;
    // Null when the caller passed no worker pool.
    virtual const PoolRunner *pool() = 0;
    virtual VectorSources vector_sources() = 0;
    virtual double question_similarity(const std::string &query, const std::string &question) = 0;

    // The processor's chunk_size, as a number (throws when it is none).
    virtual double chunk_size() = 0;
    // The embedding the processor's text similarity compares: the embedding
    // model's embed_query(text); nullopt when there is no model or the call
    // failed (logged).
    virtual std::optional<std::vector<double>> similarity_embedding(const std::string &text) = 0;
    // The same embeddings for many texts at once (texts[0] is the query: when
    // it has none, no text has one). The default asks one text at a time.
    virtual std::vector<std::optional<std::vector<double>>> similarity_embeddings(
        const std::vector<std::string> &texts);
    // The processor's calculate_relevance_score / calculate_text_similarity
    // when the host has put its own in their place, called once per candidate
    // as the search would call the methods; empty while they are the processor's own.
    using TextPairScore = std::function<double(const std::string &, const std::string &)>;
    virtual TextPairScore replaced_relevance() { return {}; }
    virtual TextPairScore replaced_similarity() { return {}; }
    // The store's get of one file's chunks of one owner ({"documents", "metadatas", ...}).
    virtual Value file_chunks(const std::string &source, const std::string &owner) = 0;
    // The present moment of the recency score.
    virtual RecencyClock clock() { return {}; }

    // Throws common::CancelledError once the awaiting coroutine was cancelled.
    virtual void check_cancelled() = 0;
};

// The hits of the search, ranked, allocated and cut (or expanded to whole files).
std::vector<SearchResult> hybrid_search(SearchHost &host, const HybridRequest &request);

// The query as the application-log records carry it: 200 characters, then "...".
std::string query_cut(const std::string &query);

}  // namespace docmill::search
