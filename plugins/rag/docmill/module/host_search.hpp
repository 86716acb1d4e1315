// The searchers' Python side: an OptimizedDocumentSearcher's settings, owner
// and model attributes, and one DocumentProcessor.search's processor, host
// log, worker pool and loop.
//
// What runs where: an adapter is made and dropped with the GIL held (it owns
// Python objects); its methods are called by C++ logic running without the
// GIL and take the GIL for each Python call alone (common/py/edge.hpp's
// call_python), so a host error or interrupt crosses the logic as a carrier.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/py/async_bridge.hpp"
#include "common/py/pybind.hpp"
#include "plugins/rag/docmill/processor/document_processor.hpp"
#include "plugins/rag/docmill/search/hybrid_search.hpp"
#include "plugins/rag/docmill/search/optimized_searcher.hpp"

namespace docmill::bind {

// The Python side of an OptimizedDocumentSearcher: its settings, owner and
// model attributes, and one search's query object.
class PySearcherHost final : public search::SearcherHost {
  public:
    // `state` has the attributes temp_settings, user_id and embedding_model.
    PySearcherHost(py::object state, py::object query = py::none())
        : state_(std::move(state)), query_(std::move(query)) {}
    ~PySearcherHost() override;

    common::Value connection_config() override;
    void load_model() override;
    bool has_model() override;
    std::vector<double> embed_query() override;
    search::Owner owner() override;
    std::string owner_text() override;
    search::Threshold threshold(const char *key, double fallback) override;

  private:
    py::object state_;
    py::object query_;
};

// The Python side of one DocumentProcessor.search: the processor's attributes,
// the host's application log, the caller's worker pool and loop. Made and
// used on the search's worker thread without the GIL; every method takes the
// GIL for its own Python calls and awaits host coroutines on the caller's loop.
class PySearchHost final : public search::SearchHost {
  public:
    // Borrowed handles: the bridged work owns the references.
    PySearchHost(py::handle self, py::handle pool, const common::py_util::CallContext &ctx);
    ~PySearchHost() override;

    void log_user_action(const common::Value &record) override;
    void log_performance(const common::Value &record) override;
    void log_error(const common::Value &context, const std::exception_ptr &error) override;

    bool model_present() override;
    bool load_model() override;
    bool collection_present() override;
    void fetch_collection() override;
    void clear_collection() override;
    bool collection_truthy() override;

    common::Value fresh_settings() override;
    void set_weights(const common::Value &weights) override;

    search::DbAccess db() override;
    const search::PoolRunner *pool() override;
    search::VectorSources vector_sources() override;
    double question_similarity(const std::string &query, const std::string &question) override;

    double chunk_size() override;
    std::optional<std::vector<double>> similarity_embedding(const std::string &text) override;
    std::vector<std::optional<std::vector<double>>> similarity_embeddings(
        const std::vector<std::string> &texts) override;
    TextPairScore replaced_relevance() override;
    TextPairScore replaced_similarity() override;
    common::Value file_chunks(const std::string &source, const std::string &owner) override;

    void check_cancelled() override;

  private:
    std::optional<common::Value> host_search_embedding(const std::string &query);
    common::Value create_embedding_async(const std::string &query);
    void run_on_pool(size_t n, const std::function<void(size_t)> &task, const std::function<void(size_t)> &done);
    DocumentProcessor &processor();
    // The similarity model (looked up once); false when there is none or the lookup failed (logged).
    bool similarity_model_loaded();
    TextPairScore replaced_method(const char *name);

    py::handle self_;
    py::handle pool_;
    const common::py_util::CallContext &ctx_;
    search::PoolRunner runner_;
    std::shared_ptr<DocumentProcessor> processor_;
    // The embedding model of the text similarity, looked up once per search
    // (None when there is none); owned with the GIL.
    std::optional<py::object> similarity_model_;
};

}  // namespace docmill::bind
