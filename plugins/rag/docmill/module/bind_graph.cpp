// Bindings of the graph-artifact context: the graph job's input text, the
// search-text normal form and the two context lookups (run without the GIL).
#include "common/errors.hpp"
#include "common/py/args.hpp"
#include "common/py/async_bridge.hpp"
#include "common/py/edge.hpp"
#include "common/py/pg_value.hpp"
#include "common/py/pybind.hpp"
#include "common/py/singleton.hpp"
#include "common/py/value.hpp"
#include "plugins/rag/docmill/graph/context_lookup.hpp"
#include "plugins/rag/docmill/graph/document_deletion.hpp"
#include "plugins/rag/docmill/graph/document_processing.hpp"
#include "plugins/rag/docmill/graph/extraction.hpp"
#include "plugins/rag/docmill/graph/graph_search.hpp"
#include "plugins/rag/docmill/graph/graph_text.hpp"
#include "plugins/rag/docmill/graph/graphrag_processor.hpp"
#include "plugins/rag/docmill/graph/job_input_text.hpp"
#include "plugins/rag/docmill/graph/query_modes.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/module/registry.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::bind {

namespace {

using common::Value;
using common::py_util::without_gil;
using common::py_value::to_python;
namespace gr = docmill::graph;

bool truth(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A host value in the shapes the flattening reads: text, maps (dict and its
// subclasses), lists, None, flags and numbers keep their kind; any other value
// arrives as its str(), or as None when it is empty, which is all the
// flattening takes of it. Integers beyond 64 bits travel as their digits.
Value content_value(py::handle obj, int depth = 0) {
    if (depth > common::NESTING_DEPTH_MAX) throw common::RecursionError("maximum recursion depth exceeded");
    PyObject *o = obj.ptr();
    if (o == Py_None) return nullptr;
    if (PyBool_Check(o)) return o == Py_True;
    if (PyUnicode_Check(o)) return common::py_util::utf8_of(obj);
    if (PyLong_Check(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return static_cast<int64_t>(v);
        PyErr_Clear();
        return common::py_util::str_of(obj);
    }
    if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
    if (PyDict_Check(o)) {
        Value out = Value::object();
        for (auto item : py::reinterpret_borrow<py::dict>(obj))
            out[common::py_util::str_of(item.first)] = content_value(item.second, depth + 1);
        return out;
    }
    if (PyList_Check(o)) {
        Value out = Value::array();
        for (py::handle item : py::reinterpret_borrow<py::list>(obj)) out.push_back(content_value(item, depth + 1));
        return out;
    }
    if (!truth(obj)) return nullptr;
    return common::py_util::str_of(obj);
}

std::string normalize_content_py(py::handle text_content) {
    Value v = content_value(text_content);
    py::gil_scoped_release nogil;
    return gr::normalize_rerirova_content(v);
}

std::string normalize_search_text_py(py::handle value) {
    if (!truth(value)) return {};
    std::string s = PyUnicode_Check(value.ptr()) ? common::py_util::utf8_of(value) : common::py_util::str_of(value);
    return gr::normalize_search_text(s);
}

py::list records(const std::vector<Value> &values) {
    py::list out;
    // Artifacts keep their lone-surrogate escapes (json.loads does).
    for (const Value &v : values) out.append(common::py_value::to_python_keeping_surrogates(v));
    return out;
}

// The lookups over the real files, refusing integers as this interpreter's
// json.loads would (its digit limit, read now, with the GIL).
gr::LookupSources lookup_sources() {
    gr::LookupSources sources = gr::default_lookup_sources();
    sources.max_integer_digits = common::py_util::import_cached("sys").attr("get_int_max_str_digits")().cast<int64_t>();
    return sources;
}

py::list load_contexts_py(py::handle query, py::handle source_filename, py::handle user_id, py::handle max_results) {
    using namespace common::py_util;
    std::string q = require_str(query, "query");
    std::optional<std::string> source = require_optional_str(source_filename, "source_filename");
    std::optional<std::string> user = require_optional_str(user_id, "user_id");
    int64_t max = require_int(max_results, "max_results");
    const gr::LookupSources sources = lookup_sources();
    std::vector<Value> found;
    {
        py::gil_scoped_release nogil;
        found = gr::load_rerirova_contexts(q, source, user, max, sources);
    }
    return records(found);
}

py::list load_corpus_context_py(py::handle query, py::handle user_id) {
    using namespace common::py_util;
    std::string q = require_str(query, "query");
    std::optional<std::string> user = require_optional_str(user_id, "user_id");
    const gr::LookupSources sources = lookup_sources();
    std::vector<Value> found;
    {
        py::gil_scoped_release nogil;
        found = gr::load_rerirova_corpus_context(q, user, sources);
    }
    return records(found);
}

void register_graph(py::module_ &m) {
    m.def("_normalize_rerirova_content", &normalize_content_py, py::arg("text_content"));
    m.def("_normalize_rerirova_search_text", &normalize_search_text_py, py::arg("value"));
    m.def("_load_rerirova_contexts", &load_contexts_py, py::arg("query"), py::arg("source_filename") = py::none(),
          py::arg("user_id") = py::none(), py::arg("max_results") = 1);
    m.def("_load_rerirova_corpus_context", &load_corpus_context_py, py::arg("query"), py::arg("user_id") = py::none());
}

// ---- GraphRAGProcessor ---------------------------------------------------------------

// The process-wide processor's native half: its one initialisation. Every
// other piece of its state is an ordinary attribute of the one Python object.
struct GraphProcessor {
    gr::Initialisation init;
    static std::shared_ptr<GraphProcessor> allocate() {
        static auto *slot = new std::shared_ptr<GraphProcessor>(std::make_shared<GraphProcessor>());
        return *slot;
    }
};
using GraphProcessorPtr = std::shared_ptr<GraphProcessor>;

py::handle g_processor_class;
py::object *g_processor_new = nullptr;  // the singleton's __new__: the one object, not initialised

// The attributes initialisation sets, removed again when it fails.
constexpr const char *INIT_ATTRIBUTES[] = {
    "logger",          "config",          "embedding_model", "chunk_size",
    "chunk_overlap",   "max_gleanings",   "entity_types",    "community_detection",
    "knowledge_graph", "document_graphs", "embeddings"};

class PyProcessorHost final : public gr::ProcessorHost {
  public:
    PyProcessorHost(py::object self, py::object config) : self_(std::move(self)), config_(std::move(config)) {}
    ~PyProcessorHost() override {
        py::gil_scoped_acquire gil;
        self_ = py::object();
        config_ = py::object();
    }

    void set_logger() override {
        common::py_util::call_python([&] { self_.attr("logger") = module_logger(); });
    }
    // The module's get_rag_settings, looked up now: a host may have replaced it.
    Value read_settings() override {
        return common::py_util::call_python(
            [&] { return common::py_value::to_value(core_module().attr("get_rag_settings")()); });
    }
    Value keep_config() override {
        return common::py_util::call_python([&] {
            if (config_.is_none()) config_ = to_python(gr::default_graphrag_config());
            self_.attr("config") = config_;
            return common::py_value::to_value(config_);
        });
    }
    void set_values(const gr::ProcessorValues &v) override {
        common::py_util::call_python([&] {
            self_.attr("embedding_model") = py::str(v.embedding_model);
            self_.attr("chunk_size") = py::int_(v.chunk_size);
            self_.attr("chunk_overlap") = py::int_(v.chunk_overlap);
            self_.attr("max_gleanings") = py::int_(v.max_gleanings);
            py::list types;
            for (const auto &t : v.entity_types) types.append(py::str(t));
            self_.attr("entity_types") = types;
            self_.attr("community_detection") = py::bool_(v.community_detection);
        });
    }
    void set_store(bool enabled) override {
        common::py_util::call_python(
            [&] { self_.attr("knowledge_graph") = enabled ? core_module().attr("KnowledgeGraph")() : py::none(); });
    }
    void set_document_graphs() override {
        common::py_util::call_python([&] { self_.attr("document_graphs") = py::dict(); });
    }
    bool module_model_present() override {
        return common::py_util::call_python([&] { return !core_module().attr("EMBEDDING_MODEL").is_none(); });
    }
    void load_module_model() override {
        common::py_util::call_python([&] {
            py::object model = core_module().attr("get_embedding_model")(py::arg("logger") = self_.attr("logger"));
            core_module().attr("EMBEDDING_MODEL") = model;
        });
    }
    bool take_module_model() override {
        return common::py_util::call_python([&] {
            py::object model = core_module().attr("EMBEDDING_MODEL");
            self_.attr("embeddings") = model;
            return !model.is_none();
        });
    }
    void clear_embeddings() override {
        common::py_util::call_python([&] { self_.attr("embeddings") = py::none(); });
    }
    void check_schema() override {
        common::py_util::call_python([&] { self_.attr("knowledge_graph").attr("initialize_schema")(); });
    }
    void reset() override {
        py::gil_scoped_acquire gil;
        py::object dict = py::getattr(self_, "__dict__", py::none());
        if (dict.is_none()) return;
        for (const char *name : INIT_ATTRIBUTES)
            if (PyDict_DelItemString(dict.ptr(), name) < 0) PyErr_Clear();
    }

  private:
    py::object self_;
    py::object config_;
};

GraphProcessorPtr processor_core(py::handle self) { return self.cast<GraphProcessorPtr>(); }

// The one object; its check-and-create runs under the class's `_lock`.
py::object the_processor() {
    py::object lock = g_processor_class.attr("_lock");
    lock.attr("acquire")();
    try {
        py::object self = (*g_processor_new)(g_processor_class);
        lock.attr("release")();
        return self;
    } catch (...) {
        lock.attr("release")();
        throw;
    }
}

// A construction: the one object, initialised by the first construction (with
// `config`) while later ones wait for it with the GIL released.
py::object construction_request(py::object config) {
    py::object self = the_processor();
    GraphProcessorPtr core = processor_core(self);
    if (core->init.done()) return self;
    PyProcessorHost host(self, std::move(config));
    without_gil([&] { gr::initialise_once(core->init, host); });
    return self;
}

// The host's AIProvider, looked up in `utils` at each extraction.
class PyExtractionModel final : public gr::ExtractionModel {
  public:
    ~PyExtractionModel() override {
        py::gil_scoped_acquire gil;
        provider_ = py::object();
    }
    std::string open() override {
        return common::py_util::call_python([&] {
            py::object cls = py::module_::import("utils").attr("AIProvider");
            provider_ = cls();
            std::string provider = common::py_util::text_of(provider_.attr("provider"));
            return provider + "/" + common::py_util::text_of(provider_.attr("model"));
        });
    }
    gr::ModelReply call(const Value &messages, int max_tokens) override {
        return common::py_util::call_python([&] {
            py::object answer =
                provider_.attr("_call_provider")(to_python(messages), py::arg("max_tokens") = max_tokens);
            gr::ModelReply r;
            if (answer.is_none()) {
                r.kind = gr::ModelReply::Kind::none;
                r.type_name = "NoneType";
            } else if (PyUnicode_Check(answer.ptr())) {
                r.kind = gr::ModelReply::Kind::text;
                r.text = common::py_util::carried_utf8_of(answer);
            } else {
                r.kind = gr::ModelReply::Kind::other;
                r.type_name = common::py_util::type_name(answer);
                r.truthy = truth(answer);
                Py_ssize_t n = PyObject_Length(answer.ptr());
                if (n >= 0)
                    r.length = n;
                else
                    PyErr_Clear();
            }
            return r;
        });
    }

  private:
    py::object provider_;
};

// A `knowledge_graph` that is something else than the module's store: it
// cannot take the extraction's owner-bound writes, so each write fails.
class RefusingStore final : public gr::ExtractionStore {
  public:
    explicit RefusingStore(std::string kind) : kind_(std::move(kind)) {}
    std::optional<int64_t> add_entity(const gr::EntityWrite &) override { refuse(); }
    void add_relationship(const gr::RelationshipWrite &) override { refuse(); }

  private:
    [[noreturn]] void refuse() const { throw common::TypeError("knowledge_graph is not a KnowledgeGraph: " + kind_); }
    std::string kind_;
};

// The processor's store as the extraction writes to it.
struct ExtractionTarget {
    std::unique_ptr<gr::GraphConnections> connections;
    std::unique_ptr<gr::ExtractionStore> store;
};

ExtractionTarget extraction_target(py::handle self) {
    ExtractionTarget t;
    py::object kg = py::getattr(self, "knowledge_graph", py::none());
    if (kg.is_none()) return t;
    t.connections = knowledge_graph_connections(kg);
    if (t.connections)
        t.store = std::make_unique<gr::StoreWrites>(*t.connections);
    else
        t.store = std::make_unique<RefusingStore>(common::py_util::type_name(kg));
    return t;
}

// The processor's entity types as the prompt joins them; a value that cannot
// be joined fails the call (logged there).
void read_entity_types(py::handle self, gr::ExtractionCall &call) {
    try {
        py::object types = self.attr("entity_types");
        for (py::handle t : types) {
            if (!PyUnicode_Check(t.ptr()))
                throw py::type_error("sequence item " + std::to_string(call.entity_types.size()) +
                                     ": expected str instance, " + common::py_util::type_name(t) + " found");
            call.entity_types.push_back(common::py_util::carried_utf8_of(t));
        }
    } catch (py::error_already_set &e) {
        if (common::py_util::is_interrupt(e)) throw;
        call.entity_types_error = common::py_util::str_of(e.value());
    }
}

py::object graph_extract_py(py::object self, py::object text, py::object chunk_id, py::object /*document_source*/,
                            py::object user_id) {
    gr::ExtractionCall call;
    call.text = PyUnicode_Check(text.ptr()) ? common::py_util::carried_utf8_of(text) : common::py_util::text_of(text);
    call.chunk_id = common::py_util::require_optional_str(chunk_id, "chunk_id");
    call.user_id = common::py_util::require_optional_str(user_id, "user_id");
    read_entity_types(self, call);
    ExtractionTarget target = extraction_target(self);
    PyExtractionModel model;
    std::optional<Value> result = without_gil([&] {
        auto r = gr::extract_entities_and_relationships(model, target.store.get(), call);
        target.store.reset();
        target.connections.reset();  // gives its host reference back with the GIL
        return r;
    });
    if (!result) return py::list();
    return common::py_value::to_python_keeping_surrogates(*result);
}

class PyTextEmbedder final : public gr::TextEmbedder {
  public:
    explicit PyTextEmbedder(py::object model) : model_(std::move(model)) {}
    ~PyTextEmbedder() override {
        py::gil_scoped_acquire gil;
        model_ = py::object();
    }
    std::vector<std::vector<double>> embed_documents(const std::vector<std::string> &texts) override {
        return common::py_util::call_python([&] {
            py::list batch;
            for (const auto &t : texts) batch.append(py::str(t));
            py::object vectors = model_.attr("embed_documents")(batch);
            std::vector<std::vector<double>> out;
            for (py::handle v : vectors) out.push_back(common::py_util::read_double_vector(v));
            return out;
        });
    }

  private:
    py::object model_;
};

py::list generate_embeddings_py(py::object self, py::object texts) {
    std::vector<std::string> batch;
    if (PyUnicode_Check(texts.ptr())) {
        if (PyUnicode_GetLength(texts.ptr()) > 0) batch.push_back(common::py_util::carried_utf8_of(texts));
    } else if (truth(texts)) {
        for (py::handle t : texts) batch.push_back(common::py_util::text_of(t));
    }
    py::object model = py::getattr(self, "embeddings", py::none());
    std::optional<PyTextEmbedder> embedder;
    if (!model.is_none()) embedder.emplace(model);
    std::vector<std::vector<double>> vectors =
        without_gil([&] { return gr::generate_embeddings(embedder ? &*embedder : nullptr, batch); });
    py::list out;
    for (const auto &v : vectors) {
        py::list row(v.size());
        for (size_t i = 0; i < v.size(); ++i) row[i] = py::float_(v[i]);
        out.append(row);
    }
    return out;
}

// ---- process_document -----------------------------------------------------------------

// One document call's host side: the processor's attributes read when the
// call is made, the extraction's provider and store, and the communities list
// that detection answered (handed back as it is).
class PyDocumentGraphPorts final : public gr::DocumentGraphPorts {
  public:
    PyDocumentGraphPorts(py::object self) : self_(std::move(self)) {
        read_entity_types(self_, base_);
        knowledge_graph_ = py::getattr(self_, "knowledge_graph", py::none());
        target_ = extraction_target(self_);
    }
    ~PyDocumentGraphPorts() override {
        py::gil_scoped_acquire gil;
        target_.store.reset();
        target_.connections.reset();
        self_ = py::object();
        knowledge_graph_ = py::object();
        communities_ = py::object();
    }

    void set_current(const std::string &name, const Value &file_path) override {
        common::py_util::call_python([&] {
            self_.attr("_current_filename") = py::str(name);
            self_.attr("_current_filepath") = to_python(file_path);
        });
    }
    std::optional<Value> extract(const std::string &chunk, const std::string &chunk_id,
                                 const std::optional<std::string> &user_id, const std::string &document_name) override {
        gr::ExtractionCall call = base_;
        call.text = chunk;
        call.chunk_id = chunk_id;
        call.user_id = user_id;
        call.document_name = document_name;
        return gr::extract_entities_and_relationships(model_, target_.store.get(), call);
    }
    size_t detect_communities(const std::optional<std::string> &user_id) override {
        return common::py_util::call_python([&] {
            py::object owner = user_id ? py::object(py::str(*user_id)) : py::object(py::none());
            if (!knowledge_graph_.is_none() && py::hasattr(knowledge_graph_, "user_id"))
                knowledge_graph_.attr("user_id") = owner;
            communities_ = knowledge_graph_.attr("detect_communities")(owner);
            return static_cast<size_t>(py::len(communities_));
        });
    }
    // GIL held.
    py::object communities() const { return communities_ ? communities_ : py::list(); }

  private:
    py::object self_;
    py::object knowledge_graph_;
    py::object communities_;
    gr::ExtractionCall base_;
    ExtractionTarget target_;
    PyExtractionModel model_;
};

gr::DocumentGraphOptions document_options(py::handle self) {
    gr::DocumentGraphOptions o;
    o.chunk_size = py::cast<int64_t>(self.attr("chunk_size"));
    o.chunk_overlap = py::cast<int64_t>(self.attr("chunk_overlap"));
    o.community_detection = truth(self.attr("community_detection"));
    return o;
}

gr::GraphDocInput document_input(py::handle doc_data) {
    if (!PyDict_Check(doc_data.ptr())) common::py_util::raise_arg_type("doc_data", "dict", doc_data);
    py::dict doc = py::reinterpret_borrow<py::dict>(doc_data);
    gr::GraphDocInput in;
    if (doc.contains("filename")) in.filename = content_value(doc["filename"]);
    if (doc.contains("file_path")) in.file_path = content_value(doc["file_path"]);
    if (doc.contains("content")) in.content = content_value(doc["content"]);
    return in;
}

struct DocumentCall {
    gr::DocumentGraphResult result;
    std::shared_ptr<PyDocumentGraphPorts> ports;
};

py::object graph_document_result(DocumentCall &&call) {
    const gr::DocumentGraphResult &r = call.result;
    py::dict out;
    if (!r.success) {
        out["status"] = "error";
        out["filename"] = to_python(r.failure_filename);
        out["error"] = r.error;
        return std::move(out);
    }
    out["status"] = "success";
    out["filename"] = r.filename;
    out["chunks_processed"] = r.chunks_processed;
    out["entities_extracted"] = py::int_(r.entities.size());
    out["entities"] = common::py_value::to_python_keeping_surrogates(r.entities);
    out["relationships"] = common::py_value::to_python_keeping_surrogates(r.relationships);
    out["communities"] = call.ports->communities();
    return std::move(out);
}

py::object graph_process_document_py(py::object self, py::object doc_data, py::object user_id) {
    gr::GraphDocInput input = document_input(doc_data);
    std::optional<std::string> owner = common::py_util::require_optional_str(user_id, "user_id");
    gr::DocumentGraphOptions options = document_options(self);
    auto ports = std::make_shared<PyDocumentGraphPorts>(self);
    return common::py_util::run_async(
        [ports, input = std::move(input), owner, options](const common::py_util::CallContext &) {
            try {
                return DocumentCall{gr::process_graph_document(*ports, input, owner, options), ports};
            } catch (const common::Interrupt &i) {
                std::rethrow_exception(i.original);
            }
        },
        [](DocumentCall &&call) { return graph_document_result(std::move(call)); });
}

}  // namespace

// ---- the ingestion feed's door ----------------------------------------------------------

std::optional<bool> native_graph_document(const Value &doc_data, const std::string &owner) {
    std::shared_ptr<PyDocumentGraphPorts> ports;
    gr::DocumentGraphOptions options;
    bool native = common::py_util::call_python([&] {
        py::object cls = py::getattr(core_module(), "GraphRAGProcessor", py::none());
        if (cls.is_none() || !cls.is(g_processor_class)) return false;
        py::object self = cls();
        options = document_options(self);
        ports = std::make_shared<PyDocumentGraphPorts>(self);
        return true;
    });
    if (!native) return std::nullopt;
    options.defer_detection = true;
    gr::GraphDocInput input;
    if (const Value *v = common::member(doc_data, "filename")) input.filename = *v;
    input.file_path = common::get_or(doc_data, "file_path", "");
    input.content = common::get_or(doc_data, "content", "");
    gr::DocumentGraphResult r = gr::process_graph_document(*ports, input, owner, options);
    return r.detection_owed;
}

void native_graph_detection(const std::string &owner) {
    size_t n = common::py_util::call_python([&] {
        py::object self = the_processor();
        py::object kg = py::getattr(self, "knowledge_graph", py::none());
        if (kg.is_none()) throw py::type_error("'NoneType' object has no attribute 'detect_communities'");
        return static_cast<size_t>(py::len(kg.attr("detect_communities")(py::str(owner))));
    });
    logger().info("[GraphRAG] 📊 커뮤니티 탐지 결과: " + std::to_string(n) + "개 커뮤니티");
}

std::optional<py::object> native_graph_process_blocking(py::handle processor, py::handle doc_data) {
    if (!g_processor_class || !py::isinstance(processor, g_processor_class)) return std::nullopt;
    py::object own = g_processor_class.attr("process_document");
    py::object theirs = py::type::of(processor).attr("process_document");
    if (!theirs.is(own)) return std::nullopt;
    py::object dict = py::getattr(processor, "__dict__", py::none());
    if (!dict.is_none() && PyDict_GetItemString(dict.ptr(), "process_document")) return std::nullopt;
    py::object self = py::reinterpret_borrow<py::object>(processor);
    gr::GraphDocInput input = document_input(doc_data);
    gr::DocumentGraphOptions options = document_options(self);
    auto ports = std::make_shared<PyDocumentGraphPorts>(self);
    DocumentCall call = without_gil([&] {
        return DocumentCall{gr::process_graph_document(*ports, input, std::nullopt, options), ports};
    });
    return graph_document_result(std::move(call));
}

namespace {

// ---- search and deletion ---------------------------------------------------------------

py::object graph_cell(const common::pg::Result &r, size_t row, size_t col) {
    const common::pg::Cell &c = r.rows[row][col];
    if (!c) return py::none();
    return common::py_pg::cell_to_python(r.types[col], *c);
}

py::dict graph_row_map(const common::pg::Result &r, size_t row, std::initializer_list<const char *> keys) {
    py::dict out;
    size_t col = 0;
    for (const char *k : keys) out[k] = graph_cell(r, row, col++);
    return out;
}

py::dict graph_search_py(py::object self, py::object query, py::object top_k, py::object search_type,
                         py::object user_id) {
    std::string q = common::py_util::require_str(query, "query");
    common::pg::Param limit = common::py_pg::to_param(top_k);
    std::optional<std::string> owner = common::py_util::require_optional_str(user_id, "user_id");
    py::object kg = py::getattr(self, "knowledge_graph", py::none());
    std::unique_ptr<gr::GraphConnections> port = kg.is_none() ? nullptr : knowledge_graph_connections(kg);
    gr::EntitySearch found = without_gil([&] {
        auto r = gr::search_entities(port.get(), q, limit, owner);
        port.reset();
        return r;
    });
    py::dict out;
    if (found.outcome != gr::EntitySearch::Outcome::found) {
        out["results"] = py::list();
        out["query"] = query;
        out["error"] = found.error;
        return out;
    }
    py::list results;
    for (size_t i = 0; i < found.entities.rows.size(); ++i) {
        py::dict item;
        item["entity"] =
            graph_row_map(found.entities, i, {"id", "name", "type", "description", "properties", "source_documents"});
        py::list rels;
        const common::pg::Result &r = found.relationships[i];
        for (size_t j = 0; j < r.rows.size(); ++j)
            rels.append(graph_row_map(
                r, j, {"relationship_type", "description", "weight", "target_name", "target_type", "target_desc"}));
        item["relationships"] = rels;
        results.append(item);
    }
    out["results"] = results;
    out["query"] = query;
    out["search_type"] = search_type;
    out["entities_found"] = py::int_(found.entities.rows.size());
    return out;
}

// One source's deletion through the store's own method, its answer read as a map.
gr::SourceOutcome graph_delete_one(py::handle kg, const std::string &source, const std::optional<std::string> &owner) {
    return common::py_util::call_python([&] {
        py::object owner_obj = owner ? py::object(py::str(*owner)) : py::object(py::none());
        py::object r = kg.attr("delete_document_graph_data")(py::str(source), py::arg("user_id") = owner_obj);
        if (!PyDict_Check(r.ptr()))
            throw py::type_error("'" + common::py_util::type_name(r) + "' object has no attribute 'get'");
        py::dict d = py::reinterpret_borrow<py::dict>(r);
        gr::SourceOutcome o;
        o.success = d.contains("status") && py::str(d["status"]).equal(py::str("success")) &&
                    PyUnicode_Check(py::object(d["status"]).ptr());
        if (o.success) {
            py::object counts = d.contains("deleted_counts") ? py::object(d["deleted_counts"]) : py::dict();
            auto count = [&](const char *k) -> int64_t {
                py::object v = counts.attr("get")(k, 0);
                return py::cast<int64_t>(v);
            };
            o.entities = count("entities");
            o.relationships = count("relationships");
            o.communities = count("communities");
        } else if (d.contains("message")) {
            o.message = common::py_util::text_of(d["message"]);
        }
        return o;
    });
}

py::dict graph_delete_py(py::object self, py::object document_sources, py::object user_id) {
    std::optional<std::string> owner = common::py_util::require_optional_str(user_id, "user_id");
    std::vector<Value> sources;
    std::optional<std::string> input_error;
    if (PyUnicode_Check(document_sources.ptr())) {
        sources.push_back(common::py_util::carried_utf8_of(document_sources));
    } else if (PyList_Check(document_sources.ptr()) || PyTuple_Check(document_sources.ptr())) {
        for (py::handle s : document_sources)
            sources.push_back(PyUnicode_Check(s.ptr()) ? Value(common::py_util::carried_utf8_of(s)) : content_value(s));
    } else {
        input_error = "'" + common::py_util::type_name(document_sources) + "' object is not iterable";
    }
    py::object kg = py::getattr(self, "knowledge_graph", py::none());
    gr::SourceDeletion deletion;
    if (!kg.is_none()) deletion = [&](const std::string &source) { return graph_delete_one(kg, source, owner); };
    Value summary = without_gil([&] { return gr::delete_document_data(deletion, sources, input_error); });
    return to_python(summary);
}

// ---- query modes ----------------------------------------------------------------------

gr::GraphQuery graph_query(py::handle query) {
    gr::GraphQuery q;
    if (PyUnicode_Check(query.ptr())) q.text = common::py_util::carried_utf8_of(query);
    q.shown = q.text ? *q.text : common::py_util::text_of(query);
    q.kind = common::py_util::type_name(query);
    return q;
}

using QueryMode = Value (*)(gr::GraphConnections &, const gr::GraphQuery &, const std::optional<std::string> &);

py::object run_query_mode(QueryMode mode, py::handle query, py::handle user_id) {
    gr::GraphQuery q = graph_query(query);
    std::optional<std::string> owner = common::py_util::require_optional_str(user_id, "user_id");
    gr::PoolConnections port;
    Value r = without_gil([&] { return mode(port, q, owner); });
    return to_python(r);
}

void register_graphrag_processor(py::module_ &m) {
    m.def(
        "determine_graphrag_search_mode",
        [](py::object query) {
            return gr::determine_graphrag_search_mode(common::py_util::require_str(query, "query"));
        },
        py::arg("query"));
    m.def(
        "extract_query_keywords",
        [](py::object query) {
            if (!PyUnicode_Check(query.ptr()))
                throw py::type_error("expected string or bytes-like object, got '" + common::py_util::type_name(query) +
                                     "'");
            return gr::extract_query_keywords(common::py_util::carried_utf8_of(query));
        },
        py::arg("query"));
    m.def(
        "perform_global_search",
        [](py::object q, py::object u) { return run_query_mode(&gr::perform_global_search, q, u); }, py::arg("query"),
        py::arg("user_id") = "admin");
    m.def(
        "perform_local_search",
        [](py::object q, py::object u) { return run_query_mode(&gr::perform_local_search, q, u); }, py::arg("query"),
        py::arg("user_id") = "admin");
    m.def(
        "perform_drift_search",
        [](py::object q, py::object u) { return run_query_mode(&gr::perform_drift_search, q, u); }, py::arg("query"),
        py::arg("user_id") = "admin");

    py::class_<GraphProcessor, GraphProcessorPtr> cls(m, "GraphRAGProcessor", py::dynamic_attr());
    g_processor_class = cls;
    cls.def(py::init([](py::object) { return GraphProcessor::allocate(); }), py::arg("config") = py::none());
    common::py_util::make_singleton(cls, &GraphProcessor::allocate);
    g_processor_new = new py::object(cls.attr("__new__"));  // kept for the process
    cls.attr("_lock") = py::module_::import("threading").attr("Lock")();
    cls.attr("__new__") = py::staticmethod(
        py::cpp_function([](py::handle, py::object config) { return construction_request(std::move(config)); },
                         py::arg("cls"), py::arg("config") = py::none(), py::name("__new__")));
    cls.def_property_readonly_static("_initialized",
                                     [](py::object) { return GraphProcessor::allocate()->init.done(); });
    cls.def_property_readonly("_initializing", [](const GraphProcessor &p) { return p.init.running(); });

    cls.def("_init_embedding_model", [](py::object self) {
        PyProcessorHost host(self, py::none());
        std::string name = common::py_util::text_of(self.attr("embedding_model"));
        without_gil([&] { gr::init_embedding_model(host, name); });
    });
    cls.def("_generate_embeddings", &generate_embeddings_py, py::arg("texts"));
    cls.def("search", &graph_search_py, py::arg("query"), py::arg("top_k") = 5, py::arg("search_type") = "hybrid",
            py::arg("user_id") = py::none());
    cls.def("delete_document_data", &graph_delete_py, py::arg("document_sources"), py::arg("user_id") = py::none());
    cls.def("process_document", &graph_process_document_py, py::arg("doc_data"), py::arg("user_id") = py::none());
    cls.def("extract_entities_and_relationships", &graph_extract_py, py::arg("text"), py::arg("chunk_id") = py::none(),
            py::arg("document_source") = py::none(), py::arg("user_id") = py::none());
}

}  // namespace

DOCMILL_BINDING(160, register_graph);
DOCMILL_BINDING(175, register_graphrag_processor);

}  // namespace docmill::bind
