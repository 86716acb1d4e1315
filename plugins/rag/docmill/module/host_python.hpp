// docmill's ports implemented over Python: the host's objects (the model
// service, the question generator, the Redis client, the embedding caches,
// the `utils` readers, the configuration lookup, the converter slot, the
// searcher's settings and model) as the C++ groups see them. Every binding
// file builds its adapters from here instead of writing its own.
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
#include <utility>
#include <vector>

#include "common/py/args.hpp"
#include "common/py/async_bridge.hpp"
#include "common/py/pybind.hpp"
#include "plugins/rag/docmill/graph/graph_store.hpp"
#include "plugins/rag/docmill/processor/document_processor.hpp"
#include "plugins/rag/docmill/processor/embedding.hpp"
#include "plugins/rag/docmill/processor/extract/conversion_routes.hpp"
#include "plugins/rag/docmill/processor/extract/host.hpp"
#include "plugins/rag/docmill/processor/extract/hwp_chain.hpp"
#include "plugins/rag/docmill/processor/ingest/document_images.hpp"
#include "plugins/rag/docmill/processor/ingest/ingest.hpp"
#include "plugins/rag/docmill/processor/office_converter.hpp"
#include "plugins/rag/docmill/processor/progress.hpp"
#include "plugins/rag/docmill/search/hybrid_search.hpp"
#include "plugins/rag/docmill/search/optimized_searcher.hpp"

namespace docmill::models {
class ClipLadderPorts;
class ClipModel;
class ClipProcessor;
class ClipVectorPorts;
class LadderPorts;
class SentenceEmbedder;
}  // namespace docmill::models

namespace docmill::bind {

// ---- shared basics -----------------------------------------------------------

// The native core module: set once at import, before the groups register.
// Its attributes are looked up at each use, so the host and tests may replace
// them (get_embedding_model, getVarVal, logger ...). GIL held.
void set_core_module(py::module_ m);
py::module_ &core_module();

// The module's Python-visible logger object.
py::object module_logger();

// getVarVal(name) of the host as the store's configuration lookup: nullopt for
// None or an empty text. Takes the GIL itself.
std::optional<std::string> host_get_var(const std::string &name);

// ---- models (host_models.cpp) ----------------------------------------------------

// The runtime's CLIP halves as the module's CLIPModel and CLIPProcessor hold them.
struct PyClipModel {
    std::shared_ptr<const models::ClipModel> m;
};
struct PyClipProcessor {
    std::shared_ptr<const models::ClipProcessor> p;
};

// get_process_identifier() of the module, the label of the model lines.
std::string process_label();

// The text-model ladder's ports: lines through `logger` (the getter's argument),
// the constructed model into the module slot `slot` as `wrap` makes it.
using ModelWrapper = std::function<py::object(std::shared_ptr<const models::SentenceEmbedder>, const std::string &)>;
std::unique_ptr<models::LadderPorts> make_text_model_ports(const char *slot, py::object logger, ModelWrapper wrap);
// The image-model ladder's ports and the image vectors' ports.
std::unique_ptr<models::ClipLadderPorts> make_clip_ladder_ports();
std::unique_ptr<models::ClipVectorPorts> make_clip_vector_ports();

// ---- processor ----------------------------------------------------------------

// get_embedding_model(settings, logger[, force_cpu=True]) with the processor's settings.
class PyModelSource final : public EmbeddingModelSource {
  public:
    explicit PyModelSource(std::shared_ptr<const ProcessorSnapshot> snap) : snap_(std::move(snap)) {}
    std::shared_ptr<EmbeddingModel> get(bool force_cpu) override;

  private:
    std::shared_ptr<const ProcessorSnapshot> snap_;
};

// The models that PyModelSource handed out on this thread while a scope lives:
// which of docmill's own models (by identity) and whether a host's model was
// among them. Scopes nest; the innermost one records.
class ModelUseScope {
  public:
    ModelUseScope();
    ~ModelUseScope();
    ModelUseScope(const ModelUseScope &) = delete;
    ModelUseScope &operator=(const ModelUseScope &) = delete;
    // The one own model every call of the scope used; nullopt when there was
    // none, more than one, or a host's model.
    std::optional<std::string> sole_own_model() const;
    // nullopt: a model object that is not docmill's own.
    static void note(const std::optional<std::string> &identity);

  private:
    ModelUseScope *outer_;
    std::vector<std::string> identities_;
    bool foreign_ = false;
};

// The store's marked plain embeddings of `texts` by the model `identity` (see
// store/embedding_markers.hpp), in order; nullopt where it holds none, and for
// every text when it cannot answer (no pool, no markers table yet). Call
// without the GIL.
std::vector<std::optional<std::vector<float>>> marked_store_vectors(const std::string &identity,
                                                                    const std::vector<std::string> &texts);

// A host embedding model object (its `embed_query`) as the logic's port.
std::shared_ptr<EmbeddingModel> host_embedding_model(py::object model);

// QuestionBasedEmbeddingGenerator() of the module, made on first use.
std::unique_ptr<QuestionGenerator> make_question_generator();

// The host's Redis client (redis-py interface); null when `self` has none.
std::unique_ptr<RedisOps> redis_of(py::handle self);

// One embedding cache of the host as the trimming sees it (any mapping). Used
// with the GIL held.
struct PyCache {
    using Key = py::object;
    py::object obj;
    size_t size() const;
    std::vector<py::object> keys() const;
    void erase(const py::object &key) const;
};

// The processor's `libreoffice_manager` attribute.
class PyConverterSlot final : public OfficeConverterSlot {
  public:
    explicit PyConverterSlot(py::object self) : self_(std::move(self)) {}
    ~PyConverterSlot() override;
    bool filled() override;
    void fill() override;
    void clear() override;

  private:
    py::object self_;
};

// ---- extraction -----------------------------------------------------------------

// File paths cross as the file system's bytes (common/py/args.hpp).
using common::py_util::path_bytes;
using common::py_util::path_str;

// A Python object held by a C++ result until it goes back to Python.
extract::HostRef hold(py::object o);
py::object held(const extract::HostRef &ref);

// The office converter that `processor.get_libreoffice_manager(force_init=...)`
// gives, as the conversion routes call it; null when it gives none (host_office.cpp).
std::shared_ptr<extract::ConverterHandle> converter_handle_of(py::handle processor, bool force_init);

// The extraction routes' collaborators: the host's `utils` readers and the
// processor's own methods.
class PyExtractHost final : public extract::Host, public extract::HwpHost, public extract::ConversionHost {
  public:
    explicit PyExtractHost(py::object self) : self_(std::move(self)) {}
    ~PyExtractHost() override;

    std::optional<std::string> normalize_path(const std::string &path) override;
    extract::PdfPages extract_pdf_documents(const std::string &path, const std::string &pkg, bool docling) override;
    extract::HostText extract_pdf_text(const std::string &path, const std::string &pkg) override;
    extract::ConverterOutput convert_markdown(const std::string &path) override;
    std::optional<std::string> extract_from_doc(const std::string &path) override;
    bool libreoffice_manager_available() override;
    extract::TableOutcome process_excel_chunks(const std::string &path) override;
    extract::TableOutcome process_csv_chunks(const std::string &path) override;

    // HWP chain
    std::string utils_file() override;
    std::string python_path_head() override;
    std::optional<common::Value> venv_path_setting() override;
    std::string clean_hwp_text(const std::string &text) override;
    extract::HwpFunctionText extract_from_hwp_hwp2txt(const std::string &path) override;
    std::optional<std::string> extract_from_hwp_hwp2html(const std::string &path) override;
    void count(const std::string &counter) override;
    common::Value hwp_stats() override;

    // conversion routes
    std::shared_ptr<extract::ConverterHandle> libreoffice_manager(bool force_init) override {
        return converter_handle_of(self_, force_init);
    }

  private:
    DocumentProcessor &processor();
    std::shared_ptr<DocumentProcessor> processor_;
    extract::TableOutcome table_chunker(const char *method, const std::string &path);
    py::object self_;
};

// ---- search -------------------------------------------------------------------------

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

// ---- ingestion ------------------------------------------------------------------------

// A host value as a record value; one that JSON cannot hold keeps its str().
common::Value record_value(py::handle v);
// A dict as a record map, keys by their str(), values as record_value.
common::Value record_map(py::handle dict);

// How extracted_of reads an extraction result where single-file and batch
// ingestion differ; the defaults are single-file ingestion's.
struct ExtractedRules {
    bool pages_before_chunks = false;    // page documents win over a chunk list beside them
    bool none_content_is_empty = false;  // a None page_content reads as ""
    bool record_other_chunks = false;    // a `chunks` value that is no list is recorded, not refused
    bool plain_type_name = false;        // type(r).__name__ rather than the type's full name
};

// The extraction result in the shapes ingestion tells apart: text, the vision
// or OCR markers, page documents, a chunk set, anything else (GIL held).
ingest::Extracted extracted_of(py::handle r, const ExtractedRules &rules);

// The processor's methods and the module's functions as ingestion calls them,
// looked up at each call so the host (or a test) may replace them.
class PyIngestHost final : public ingest::IngestHost {
  public:
    explicit PyIngestHost(py::object self) : self_(std::move(self)) {}
    ~PyIngestHost() override;

    ingest::Extracted extract_text(const std::string &path, const common::Value &settings) override;
    common::Value enhanced_embedding(const std::string &text, const common::Value &metadata,
                                     const common::Value &settings) override;
    std::optional<std::vector<double>> image_file_embedding(const std::string &path) override;
    std::string original_modification_date(const std::string &path) override;
    std::optional<std::vector<common::Value>> current_image_pages() override;
    std::optional<std::string> plain_embedding_model() override { return plain_model_; }
    std::optional<PlainEmbeddings> plain_embeddings(const std::vector<std::string> &inputs) override;

  private:
    // One Python dict for the call's settings, made on first use (GIL held).
    py::object settings_of(const common::Value &settings);
    py::object self_;
    py::object settings_;
    std::optional<std::string> plain_model_;  // of the last enhanced_embedding call
};

// The image step's Python side: the host `utils` extractors, looked up by name
// at each call; the processor's process_image and _current_image_files.
class PyImageHost final : public ingest::ImageHost {
  public:
    explicit PyImageHost(py::object self) : self_(std::move(self)) {}
    ~PyImageHost() override;
    std::vector<std::string> extract_images(const std::string &extractor, const std::string &file_path,
                                            const std::string &extract_dir) override;
    std::optional<common::Value> process_image(const std::string &path, const common::Value &settings) override;
    void add_current_image_file(int64_t page, const std::string &path) override;

  private:
    py::object self_;
    py::object settings_;
};

// The knowledge-graph feed's one call into the graph processor. With the
// module's own GraphRAGProcessor, the document core runs directly (owner
// passed, detection deferred to finish_document, once per document); with
// another class bound there (a host's, a test's),
// GraphRAGProcessor().process_document(doc_data, user_id=...) runs on a fresh
// event loop of the calling thread, closed afterwards.
class PyGraphFeed final : public ingest::GraphFeed {
  public:
    void process_document(const common::Value &doc_data, const std::string &user_id) override;
    void finish_document(const std::string &user_id) override;

  private:
    bool detection_owed_ = false;
};

// The native GraphRAGProcessor's document core with detection deferred, when
// the module's GraphRAGProcessor is the native class: whether the document's
// chunks call for detection. nullopt when another class is bound there.
// Called without the GIL.
std::optional<bool> native_graph_document(const common::Value &doc_data, const std::string &owner);
// Community detection for `owner` on the native processor's store, logged as
// the document processing logs it. Called without the GIL.
void native_graph_detection(const std::string &owner);
// The native document core of `processor` run to its end without the GIL and
// no event loop (owner None), as GraphRAGProcessor.process_document resolves;
// nullopt when `processor` is not the module's own processor class or its
// process_document was put in another's place. GIL held.
std::optional<py::object> native_graph_process_blocking(py::handle processor, py::handle doc_data);

// get_global_postgresql() once the processor has a store pair, init_postgresql()
// on its first call; the pair is written to the processor.
class PyStoreBinder final : public ingest::StoreBinder {
  public:
    explicit PyStoreBinder(py::object self) : self_(std::move(self)) {}
    ~PyStoreBinder() override;
    store::WrapperPtr bind() override;

  private:
    py::object self_;
};

// ---- hybrid search ----------------------------------------------------------------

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

// ---- knowledge graph ----------------------------------------------------------------

// The knowledge-graph store's connections: taken from the shared pool in C++,
// given back through `return_db_connection` of the store's `doc_processor`
// (read when the operation starts), with the GIL for that call alone.
class PyGraphConnections final : public graph::GraphConnections {
  public:
    explicit PyGraphConnections(py::object doc_processor) : doc_processor_(std::move(doc_processor)) {}
    ~PyGraphConnections() override;
    graph::ConnPtr take() override;
    void give_back(const graph::ConnPtr &conn) override;

  private:
    py::object doc_processor_;
};

// The connections of a KnowledgeGraph store object (its `doc_processor` read
// now); null when `obj` is not the module's KnowledgeGraph. GIL held.
std::unique_ptr<graph::GraphConnections> knowledge_graph_connections(py::handle obj);

}  // namespace docmill::bind
