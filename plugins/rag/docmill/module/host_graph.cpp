/*
 * Connects the C++ knowledge-graph logic to the Python objects it works on: the processor
 * singleton, its store, the model provider and the embedding model. Options and input are gathered
 * first, then process_graph_document runs without the GIL and calls back through adapters that
 * take it for each Python call. Ingestion enters through PyGraphFeed, which uses this native path
 * or, for a foreign processor class, a Python coroutine. The class and its __new__ sit in two
 * globals, so set_graph_processor_class must run before the singleton is fetched. Detection for a
 * fed document is noted as owed and runs in finish_document.
 */
#include "plugins/rag/docmill/module/host_graph.hpp"

#include "common/errors.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/value.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::bind {

using common::Value;
using common::py_util::call_python;
using common::py_util::text_of;
using common::py_util::truthy;
using common::py_util::type_name;
using common::py_util::utf8_of;
using common::py_util::without_gil;
using common::py_value::to_python;
using common::py_value::to_value;
using namespace pybind11::literals;
namespace gr = docmill::graph;

void PyGraphFeed::process_document(const Value &doc_data, const std::string &user_id) {
    // The test is whether an answer exists, not what it says: an answer of false still means the
    // document was processed natively, so the Python path below must not run a second time for it.
    // Only nullopt falls through.
    if (std::optional<bool> owed = native_graph_document(doc_data, user_id)) {
        // Or-ing keeps an earlier claim alive: if one document owes detection and the next answers
        // false, the flag stays true until finish_document clears it.
        detection_owed_ = detection_owed_ || *owed;
        return;
    }
    call_python([&] {
        py::object cls = py::getattr(core_module(), "GraphRAGProcessor", py::none());
        if (cls.is_none()) throw common::RuntimeError("GraphRAGProcessor is not available");
        py::object processor = cls();
        py::module_ asyncio = common::py_util::import_cached("asyncio");
        py::object loop = asyncio.attr("new_event_loop")();
        try {
            // Makes the new loop the thread's current one, so that host code asking asyncio for
            // the current loop while the coroutine is being set up gets the loop that will run it.
            asyncio.attr("set_event_loop")(loop);
            loop.attr("run_until_complete")(
                processor.attr("process_document")(to_python(doc_data), py::arg("user_id") = user_id));
        } catch (...) {
            // The loop owns system resources, so it is closed on the failing path too before the
            // error travels on.
            loop.attr("close")();
            throw;
        }
        loop.attr("close")();
    });
}

void PyGraphFeed::finish_document(const std::string &user_id) {
    if (!detection_owed_) return;
    // Cleared before the call, so a detection that throws is not repeated by a second
    // finish_document; a later document has to ask for it again.
    detection_owed_ = false;
    native_graph_detection(user_id);
}

PyGraphConnections::~PyGraphConnections() {
    // The reference has to be dropped inside this body. Members are destroyed after the body ends,
    // when this GIL guard is already gone, and an emptied py::object then has no reference count
    // left to touch. The adapters below follow the same pattern.
    py::gil_scoped_acquire gil;
    doc_processor_ = py::object();
}

graph::ConnPtr PyGraphConnections::take() { return graph::get_connection(); }

void PyGraphConnections::give_back(const graph::ConnPtr &conn) {
    call_python([&] { doc_processor_.attr("return_db_connection")(py::cast(conn)); });
}

// ---- GraphRAGProcessor's host side --------------------------------------------------

namespace {

// Borrowed: no reference is held here, so the class must stay alive elsewhere. Until registration
// the handle is empty and tests false, which native_graph_process_blocking relies on.
py::handle g_processor_class;
py::object *g_processor_new = nullptr;  // the singleton's __new__: the one object, not initialised

// The attributes initialisation sets, removed again when it fails.
constexpr const char *INIT_ATTRIBUTES[] = {
    "logger",          "config",          "embedding_model", "chunk_size",
    "chunk_overlap",   "max_gleanings",   "entity_types",    "community_detection",
    "knowledge_graph", "document_graphs", "embeddings"};

// Carries out the initialisation steps on the Python processor object. Some steps feed others:
// load_module_model passes on the logger that set_logger stored, take_module_model reads the
// module slot that load_module_model fills, and check_schema calls the store that set_store
// created.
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
            // A None config is replaced by the defaults once and remembered, so the `config`
            // attribute and the returned Value describe the same settings.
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
    // A disabled store is written as None instead of leaving the attribute out; the readers
    // further down take None to mean that there is no store.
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
    // Fills the module's shared slot only; the processor gets its own reference in
    // take_module_model. The logger attribute must already be set, or reading it raises.
    void load_module_model() override {
        common::py_util::call_python([&] {
            py::object model = core_module().attr("get_embedding_model")(py::arg("logger") = self_.attr("logger"));
            core_module().attr("EMBEDDING_MODEL") = model;
        });
    }
    // `embeddings` is assigned even when the slot holds None, so the attribute exists either way
    // and the result tells the caller whether a model was found.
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
    // Needs set_store(true) first: with None as the store, the attribute lookup raises.
    void check_schema() override {
        common::py_util::call_python([&] { self_.attr("knowledge_graph").attr("initialize_schema")(); });
    }
    // Works on the instance dictionary directly, so nothing the class itself defines is touched.
    // An object without a `__dict__` has nothing to undo.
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

// The host's AIProvider, looked up in `utils` at each extraction.
class PyExtractionModel final : public gr::ExtractionModel {
  public:
    ~PyExtractionModel() override {
        py::gil_scoped_acquire gil;
        provider_ = py::object();
    }
    // Must come before call(), which uses the provider created here. Each open makes a new
    // provider, so changed host settings can take effect, and answers a label such as "p/m" for
    // provider "p" and model "m".
    std::string open() override {
        return common::py_util::call_python([&] {
            py::object cls = host_module("utils").attr("AIProvider");
            provider_ = cls();
            std::string provider = common::py_util::text_of(provider_.attr("provider"));
            return provider + "/" + common::py_util::text_of(provider_.attr("model"));
        });
    }
    // Sorts the answer into none, text or other while the GIL is held, so the caller can judge it
    // from plain C++ fields without touching the Python object.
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
                r.truthy = truthy(answer);
                // A negative length means that the object has no usable len(), as with an int. The
                // length then stays unset and the raised error is cleared, since a pending error
                // would disturb later Python calls.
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
    // Being noreturn, this lets add_entity go without a return value. The message carries the type
    // name of the object found in place of the store.
    [[noreturn]] void refuse() const { throw common::TypeError("knowledge_graph is not a KnowledgeGraph: " + kind_); }
    std::string kind_;
};

class PyTextEmbedder final : public gr::TextEmbedder {
  public:
    explicit PyTextEmbedder(py::object model) : model_(std::move(model)) {}
    ~PyTextEmbedder() override {
        py::gil_scoped_acquire gil;
        model_ = py::object();
    }
    // Sends the whole batch in one Python call and collects the vectors in the order the model
    // yields them, so the result lines up with `texts` only as far as the model keeps that order.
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

// One document call's host side: the processor's attributes read when the
// call is made, the extraction's provider and store, and the communities list
// that detection answered (handed back as it is).
class PyDocumentGraphPorts final : public gr::DocumentGraphPorts {
  public:
    // Needs the GIL. The store and entity types are read once here, so replacing these attributes
    // on the processor during the call does not change where this document's writes go or which
    // types are asked for.
    PyDocumentGraphPorts(py::object self) : self_(std::move(self)) {
        read_graph_entity_types(self_, base_);
        knowledge_graph_ = py::getattr(self_, "knowledge_graph", py::none());
        target_ = graph_extraction_target(self_);
    }
    ~PyDocumentGraphPorts() override {
        py::gil_scoped_acquire gil;
        // The store writes through the connections object, so it goes first. Both are dropped
        // while the GIL is held; model_ needs no line here because its own destructor takes the
        // GIL.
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
        // Each chunk starts from a fresh copy of the shared part, so one chunk's text or id cannot
        // reach the next, while the entity types, or the error met in reading them, go along with
        // every chunk.
        gr::ExtractionCall call = base_;
        call.text = chunk;
        call.chunk_id = chunk_id;
        call.user_id = user_id;
        call.document_name = document_name;
        // The store pointer is null when the processor has no knowledge graph. It stays owned by
        // target_, so it is valid only as long as this object.
        return gr::extract_entities_and_relationships(model_, target_.store.get(), call);
    }
    size_t detect_communities(const std::optional<std::string> &user_id) override {
        return common::py_util::call_python([&] {
            py::object owner = user_id ? py::object(py::str(*user_id)) : py::object(py::none());
            // The owner is set on the store only if it already has a `user_id`, so no new
            // attribute is added to a foreign store. A None store skips this and then raises at
            // the call below, because None has no such method.
            if (!knowledge_graph_.is_none() && py::hasattr(knowledge_graph_, "user_id"))
                knowledge_graph_.attr("user_id") = owner;
            // Kept as the Python object itself, since graph_document_result later hands it out
            // through communities(); the logic gets only its length.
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
    GraphExtractionTarget target_;
    PyExtractionModel model_;
};

}  // namespace

// A host value in the shapes the flattening reads: text, maps (dict and its
// subclasses), lists, None, flags and numbers keep their kind; any other value
// arrives as its str(), or as None when it is empty, which is all the
// flattening takes of it. Integers beyond 64 bits travel as their digits.
Value graph_content_value(py::handle obj, int depth) {
    // Every dict or list level adds one to `depth`, so a list that contains itself ends in this
    // error instead of exhausting the C++ stack. A depth equal to the limit still passes.
    if (depth > common::NESTING_DEPTH_MAX) throw common::RecursionError("maximum recursion depth exceeded");
    PyObject *o = obj.ptr();
    if (o == Py_None) return nullptr;
    // Must precede the integer test: bool is a subclass of int in Python, so True would otherwise
    // arrive as 1.
    if (PyBool_Check(o)) return o == Py_True;
    if (PyUnicode_Check(o)) return common::py_util::utf8_of(obj);
    if (PyLong_Check(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        // -1 is both a real value and the error mark, hence the check for a pending error. For
        // example, 2**63 - 1 fits and stays a number, while 2**63 sets `overflow` and becomes the
        // text "9223372036854775808".
        if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return static_cast<int64_t>(v);
        PyErr_Clear();
        return common::py_util::str_of(obj);
    }
    if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
    if (PyDict_Check(o)) {
        Value out = Value::object();
        // Keys become their str(), so 1 and "1" meet in one entry and the later one wins.
        for (auto item : py::reinterpret_borrow<py::dict>(obj))
            out[common::py_util::str_of(item.first)] = graph_content_value(item.second, depth + 1);
        return out;
    }
    if (PyList_Check(o)) {
        Value out = Value::array();
        for (py::handle item : py::reinterpret_borrow<py::list>(obj))
            out.push_back(graph_content_value(item, depth + 1));
        return out;
    }
    // Tuples and sets end up here as well, since only real lists are walked: (1, 2) arrives as the
    // text "(1, 2)" and an empty tuple as null.
    if (!truthy(obj)) return nullptr;
    return common::py_util::str_of(obj);
}

void set_graph_processor_class(py::handle cls) {
    g_processor_class = cls;
    // Allocated and not deleted, so no destructor touches Python after the interpreter has shut
    // down. Reading __new__ at registration also means that a later replacement on the class is
    // not picked up here.
    g_processor_new = new py::object(cls.attr("__new__"));  // kept for the process
}

// The one object; its check-and-create runs under the class's `_lock`.
py::object graph_processor_object() {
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

std::unique_ptr<gr::ProcessorHost> graph_processor_host(py::object self, py::object config) {
    return std::make_unique<PyProcessorHost>(std::move(self), std::move(config));
}

std::unique_ptr<gr::ExtractionModel> host_extraction_model() { return std::make_unique<PyExtractionModel>(); }

std::unique_ptr<gr::TextEmbedder> host_text_embedder(py::object model) {
    return std::make_unique<PyTextEmbedder>(std::move(model));
}

// Three outcomes: None gives two null pointers, the module's own store gives connections plus a
// writer over them, and anything else gives a refusing store with null connections. The writer
// refers to the connections object, so both travel in one struct; moving the struct leaves that
// object at its address.
GraphExtractionTarget graph_extraction_target(py::handle self) {
    GraphExtractionTarget t;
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
void read_graph_entity_types(py::handle self, gr::ExtractionCall &call) {
    try {
        py::object types = self.attr("entity_types");
        for (py::handle t : types) {
            if (!PyUnicode_Check(t.ptr()))
                throw py::type_error("sequence item " + std::to_string(call.entity_types.size()) +
                                     ": expected str instance, " + common::py_util::type_name(t) + " found");
            call.entity_types.push_back(common::py_util::carried_utf8_of(t));
        }
    } catch (py::error_already_set &e) {
        // An interrupt must end the call. Other Python errors, such as a missing `entity_types`
        // attribute, are kept as text so that the failure surfaces at extraction instead of here.
        if (common::py_util::is_interrupt(e)) throw;
        call.entity_types_error = common::py_util::str_of(e.value());
    }
}

std::shared_ptr<gr::DocumentGraphPorts> graph_document_ports(py::object self) {
    return std::make_shared<PyDocumentGraphPorts>(std::move(self));
}

// Reads the live attributes, so a missing one raises, as on an object that was never initialised.
// `community_detection` goes by Python truthiness: 1 or a non-empty string turns it on.
gr::DocumentGraphOptions graph_document_options(py::handle self) {
    gr::DocumentGraphOptions o;
    o.chunk_size = py::cast<int64_t>(self.attr("chunk_size"));
    o.chunk_overlap = py::cast<int64_t>(self.attr("chunk_overlap"));
    o.community_detection = truthy(self.attr("community_detection"));
    return o;
}

// A missing key leaves the field at its default, while a key holding None sets it to null.
// Everything is converted here under the GIL, so the processing that follows needs no access to
// the dict.
gr::GraphDocInput graph_document_input(py::handle doc_data) {
    if (!PyDict_Check(doc_data.ptr())) common::py_util::raise_arg_type("doc_data", "dict", doc_data);
    py::dict doc = py::reinterpret_borrow<py::dict>(doc_data);
    gr::GraphDocInput in;
    if (doc.contains("filename")) in.filename = graph_content_value(doc["filename"]);
    if (doc.contains("file_path")) in.file_path = graph_content_value(doc["file_path"]);
    if (doc.contains("content")) in.content = graph_content_value(doc["content"]);
    return in;
}

py::object graph_document_result(GraphDocumentCall &&call) {
    const gr::DocumentGraphResult &r = call.result;
    py::dict out;
    // A failure answers with these three keys only; counts, entities and communities are left out
    // even if some chunks had been processed.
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
    // The cast is unchecked and holds because the ports of a GraphDocumentCall are a
    // PyDocumentGraphPorts. If detection did not run, this gives an empty list.
    out["communities"] = static_cast<PyDocumentGraphPorts &>(*call.ports).communities();
    return std::move(out);
}

// ---- the ingestion feed's door ----------------------------------------------------------

std::optional<bool> native_graph_document(const Value &doc_data, const std::string &owner) {
    std::shared_ptr<gr::DocumentGraphPorts> ports;
    gr::DocumentGraphOptions options;
    bool native = common::py_util::call_python([&] {
        py::object cls = py::getattr(core_module(), "GraphRAGProcessor", py::none());
        // Compared by identity, so even a subclass bound under this name counts as foreign and
        // goes through its own process_document.
        if (cls.is_none() || !cls.is(g_processor_class)) return false;
        // A full constructor call, unlike graph_processor_object, because the options read next
        // need initialised attributes.
        py::object self = cls();
        options = graph_document_options(self);
        ports = std::make_shared<PyDocumentGraphPorts>(self);
        return true;
    });
    if (!native) return std::nullopt;
    // Leaves detection out of this run; the result then reports it in detection_owed, which
    // PyGraphFeed collects.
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
        py::object self = graph_processor_object();
        py::object kg = py::getattr(self, "knowledge_graph", py::none());
        // Raised by hand with the wording Python itself uses for this access on None, so the
        // caller sees a TypeError with a familiar message.
        if (kg.is_none()) throw py::type_error("'NoneType' object has no attribute 'detect_communities'");
        return static_cast<size_t>(py::len(kg.attr("detect_communities")(py::str(owner))));
    });
    logger().info("[GraphRAG] 📊 커뮤니티 탐지 결과: " + std::to_string(n) + "개 커뮤니티");
}

// Each check returning nullopt leaves the call to Python's ordinary method. A subclass is accepted
// as long as it inherits process_document unchanged.
std::optional<py::object> native_graph_process_blocking(py::handle processor, py::handle doc_data) {
    if (!g_processor_class || !py::isinstance(processor, g_processor_class)) return std::nullopt;
    py::object own = g_processor_class.attr("process_document");
    py::object theirs = py::type::of(processor).attr("process_document");
    if (!theirs.is(own)) return std::nullopt;
    py::object dict = py::getattr(processor, "__dict__", py::none());
    // An attribute set on the instance would shadow the class method in Python, so it has to win
    // here too. The lookup returns a borrowed pointer, so there is nothing to release.
    if (!dict.is_none() && PyDict_GetItemString(dict.ptr(), "process_document")) return std::nullopt;
    py::object self = py::reinterpret_borrow<py::object>(processor);
    gr::GraphDocInput input = graph_document_input(doc_data);
    gr::DocumentGraphOptions options = graph_document_options(self);
    auto ports = std::make_shared<PyDocumentGraphPorts>(self);
    // Input and options were read above because the GIL is gone from here on, and the ports take
    // it back for each callback. The ports are returned with the result since they hold the
    // communities that the record needs.
    GraphDocumentCall call = without_gil([&] {
        return GraphDocumentCall{gr::process_graph_document(*ports, input, std::nullopt, options), ports};
    });
    return graph_document_result(std::move(call));
}

// One source's deletion through the store's own method, its answer read as a map.
namespace {

gr::SourceOutcome graph_delete_one(py::handle kg, const std::string &source, const std::optional<std::string> &owner) {
    return common::py_util::call_python([&] {
        py::object owner_obj = owner ? py::object(py::str(*owner)) : py::object(py::none());
        py::object r = kg.attr("delete_document_graph_data")(py::str(source), py::arg("user_id") = owner_obj);
        // The answer is read as a dict, so any other type is refused with the message that Python
        // gives for calling .get on it.
        if (!PyDict_Check(r.ptr()))
            throw py::type_error("'" + common::py_util::type_name(r) + "' object has no attribute 'get'");
        py::dict d = py::reinterpret_borrow<py::dict>(r);
        gr::SourceOutcome o;
        // The type check matters because py::str() turns any object into text: an object that
        // merely prints as "success" does not count, only a real string does.
        o.success = d.contains("status") && py::str(d["status"]).equal(py::str("success")) &&
                    PyUnicode_Check(py::object(d["status"]).ptr());
        if (o.success) {
            // Absent counts become an empty dict, and the default in get() then yields 0 for each.
            // A count that is present but cannot be converted to an integer raises instead of
            // passing as 0.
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

}  // namespace

gr::SourceDeletion graph_source_deletion(py::handle kg, const std::optional<std::string> &owner) {
    if (kg.is_none()) return {};
    // Holds a copy of `owner` but only a plain handle to the store. Copying or dropping the
    // function therefore changes no reference count and needs no GIL.
    return [kg, owner](const std::string &source) { return graph_delete_one(kg, source, owner); };
}

}  // namespace docmill::bind
