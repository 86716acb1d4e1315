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
#include "plugins/rag/docmill/module/host_graph.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/module/registry.hpp"
#include "plugins/rag/docmill/processor/office_converter.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::bind {

namespace {

using common::Value;
using common::py_util::without_gil;
using common::py_value::to_python;
namespace gr = docmill::graph;

// The conversion to Value reads Python objects, so it happens first with the GIL held; the lambda
// then works on C++ data alone.
std::string normalize_content_py(py::handle text_content) {
    Value v = graph_content_value(text_content);
    return without_gil([&] { return gr::normalize_rerirova_content(v); });
}

// Falsy values (None, "", 0, an empty list) end here as an empty string, so 0 gives "" and not
// "0". A str is read directly and other values through their str(), so 12 is normalised as "12".
std::string normalize_search_text_py(py::handle value) {
    if (!common::py_util::truthy(value)) return {};
    std::string s = PyUnicode_Check(value.ptr()) ? common::py_util::utf8_of(value) : common::py_util::str_of(value);
    return gr::normalize_search_text(s);
}

// Builds Python objects, so it needs the GIL; both lookups call it only after without_gil has
// returned. No matches give an empty list, not None.
py::list records(const std::vector<Value> &values) {
    py::list out;
    // Artifacts keep their lone-surrogate escapes (json.loads does).
    for (const Value &v : values) out.append(common::py_value::to_python_keeping_surrogates(v));
    return out;
}

// The lookups over the real files, refusing integers as this interpreter's
// json.loads would (its digit limit, read now, with the GIL).
gr::LookupSources lookup_sources() {
    // Starts from the default sources and overrides just the digit limit, so the lookups otherwise
    // keep the defaults.
    gr::LookupSources sources = gr::default_lookup_sources();
    // Python code can change this limit at run time through sys.set_int_max_str_digits, so it is
    // read for each lookup instead of being kept in a static. In Python 0 means no limit, and it
    // is passed on unchanged.
    sources.max_integer_digits = common::py_util::import_cached("sys").attr("get_int_max_str_digits")().cast<int64_t>();
    return sources;
}

// Arguments are checked in signature order, so when several are wrong the first one decides the
// error. The checked values are held as C++ strings and integers, which stay usable while the GIL
// is released.
py::list load_contexts_py(py::handle query, py::handle source_filename, py::handle user_id, py::handle max_results) {
    using namespace common::py_util;
    std::string q = require_str(query, "query");
    std::optional<std::string> source = require_optional_str(source_filename, "source_filename");
    std::optional<std::string> user = require_optional_str(user_id, "user_id");
    int64_t max = require_int(max_results, "max_results");
    // Must come before the GIL is released, because lookup_sources calls into Python.
    const gr::LookupSources sources = lookup_sources();
    std::vector<Value> found = without_gil([&] { return gr::load_rerirova_contexts(q, source, user, max, sources); });
    return records(found);
}

// Follows the same three steps as load_contexts_py (check, look up without the GIL, convert), but
// takes neither a source filter nor a result limit.
py::list load_corpus_context_py(py::handle query, py::handle user_id) {
    using namespace common::py_util;
    std::string q = require_str(query, "query");
    std::optional<std::string> user = require_optional_str(user_id, "user_id");
    const gr::LookupSources sources = lookup_sources();
    std::vector<Value> found = without_gil([&] { return gr::load_rerirova_corpus_context(q, user, sources); });
    return records(found);
}

void register_graph(py::module_ &m) {
    m.def("_normalize_rerirova_content", &normalize_content_py, py::arg("text_content"));
    m.def("_normalize_rerirova_search_text", &normalize_search_text_py, py::arg("value"));
    // A call with the query alone passes 1 as the limit and leaves both the source and the user
    // absent.
    m.def("_load_rerirova_contexts", &load_contexts_py, py::arg("query"), py::arg("source_filename") = py::none(),
          py::arg("user_id") = py::none(), py::arg("max_results") = 1);
    m.def("_load_rerirova_corpus_context", &load_corpus_context_py, py::arg("query"), py::arg("user_id") = py::none());
}

// ---- GraphRAGProcessor ---------------------------------------------------------------

// The process-wide processor's native half: its one initialisation. Every
// other piece of its state is an ordinary attribute of the one Python object.
struct GraphProcessor {
    // Shared by all constructions: construction_request tests done() and hands it to
    // initialise_once, while the Python properties _initialized and _initializing only read it.
    gr::Initialisation init;
    static std::shared_ptr<GraphProcessor> allocate() {
        // A function-local static is set up once even when threads race for it. The pointer lives
        // on the heap and is never deleted, so no destructor of the processor runs during process
        // exit, when the interpreter may already be gone. Callers get a copy of the same shared
        // pointer.
        static auto *slot = new std::shared_ptr<GraphProcessor>(std::make_shared<GraphProcessor>());
        return *slot;
    }
};
using GraphProcessorPtr = std::shared_ptr<GraphProcessor>;

// The returned shared pointer owns a share of the native half, so it stays alive while the caller
// works without the GIL. An object of another class makes the cast throw.
GraphProcessorPtr processor_core(py::handle self) { return self.cast<GraphProcessorPtr>(); }

// A construction: the one object, initialised by the first construction (with
// `config`) while later ones wait for it with the GIL released.
py::object construction_request(py::object config) {
    py::object self = graph_processor_object();
    GraphProcessorPtr core = processor_core(self);
    // Once initialisation is done the call ends here and `config` is dropped: a second
    // construction with a different config returns the same object with its settings untouched.
    if (core->init.done()) return self;
    // Created with the GIL held and destroyed at the end of this function, when the GIL is held
    // again, so references to Python objects in the host are not given back without it.
    std::unique_ptr<gr::ProcessorHost> host = graph_processor_host(self, std::move(config));
    // A thread that waited here with the GIL would block any step of the running initialisation
    // that needs Python, and neither could go on. The sweep stands outside initialise_once, so
    // each construction that gets past the done() check runs it, including one that then merely
    // waits.
    without_gil([&] {
        sweep_abandoned_office_folders();
        gr::initialise_once(core->init, *host);
    });
    return self;
}

// Gathers everything that needs Python (the text, the ids, the entity types, the target and the
// model) before one stretch without the GIL, then converts the result.
py::object graph_extract_py(py::object self, py::object text, py::object chunk_id, py::object /*document_source*/,
                            py::object user_id) {
    gr::ExtractionCall call;
    call.text = PyUnicode_Check(text.ptr()) ? common::py_util::carried_utf8_of(text) : common::py_util::text_of(text);
    call.chunk_id = common::py_util::require_optional_str(chunk_id, "chunk_id");
    call.user_id = common::py_util::require_optional_str(user_id, "user_id");
    // Fills the entity types into `call` from the processor's Python state, so it has to run
    // before the GIL is released.
    read_graph_entity_types(self, call);
    GraphExtractionTarget target = graph_extraction_target(self);
    std::unique_ptr<gr::ExtractionModel> model = host_extraction_model();
    std::optional<Value> result = without_gil([&] {
        auto r = gr::extract_entities_and_relationships(*model, target.store.get(), call);
        // The result is already computed, so neither handle is needed any more, and both are
        // dropped here instead of at the end of the outer function. If the extraction throws,
        // these resets are skipped and the destructor of `target` releases them.
        target.store.reset();
        target.connections.reset();  // gives its host reference back with the GIL
        return r;
    });
    // An absent result becomes an empty list, so callers do not receive None for it.
    if (!result) return py::list();
    return common::py_value::to_python_keeping_surrogates(*result);
}

// Accepts one str or an iterable of texts and returns one row of floats for each vector that comes
// back. A lone str counts as a single text: "abc" makes a batch of one, not three.
py::list generate_embeddings_py(py::object self, py::object texts) {
    std::vector<std::string> batch;
    if (PyUnicode_Check(texts.ptr())) {
        // An empty str leaves the batch empty, just as None or [] does. Inside a list nothing is
        // filtered out: ["", "a"] makes a batch of two, so positions still match the caller's
        // list.
        if (PyUnicode_GetLength(texts.ptr()) > 0) batch.push_back(common::py_util::carried_utf8_of(texts));
    } else if (common::py_util::truthy(texts)) {
        // A truthy value that cannot be iterated, such as 5, raises Python's TypeError here.
        for (py::handle t : texts) batch.push_back(common::py_util::text_of(t));
    }
    py::object model = py::getattr(self, "embeddings", py::none());
    std::unique_ptr<gr::TextEmbedder> embedder;
    // Without a model the embedder stays null and generate_embeddings is still called, so that
    // function decides what a missing model means.
    if (!model.is_none()) embedder = host_text_embedder(model);
    std::vector<std::vector<double>> vectors =
        without_gil([&] { return gr::generate_embeddings(embedder.get(), batch); });
    py::list out;
    for (const auto &v : vectors) {
        // The list is created at full length with empty slots, so each slot must be filled before
        // Python code sees the row. The length comes from the vector itself, so rows may differ in
        // size.
        py::list row(v.size());
        for (size_t i = 0; i < v.size(); ++i) row[i] = py::float_(v[i]);
        out.append(row);
    }
    return out;
}

// ---- process_document -----------------------------------------------------------------

py::object graph_process_document_py(py::object self, py::object doc_data, py::object user_id) {
    // The document, owner, options and ports are all read before run_async, so a bad argument
    // raises at the call and not at the await. The work then uses its own copies and no longer
    // looks at doc_data.
    gr::GraphDocInput input = graph_document_input(doc_data);
    std::optional<std::string> owner = common::py_util::require_optional_str(user_id, "user_id");
    gr::DocumentGraphOptions options = graph_document_options(self);
    std::shared_ptr<gr::DocumentGraphPorts> ports = graph_document_ports(self);
    return common::py_util::run_async(
        [ports, input = std::move(input), owner, options](const common::py_util::CallContext &) {
            try {
                // The ports travel with the result, which keeps them alive until
                // graph_document_result has finished with it.
                return GraphDocumentCall{gr::process_graph_document(*ports, input, owner, options), ports};
            } catch (const common::Interrupt &i) {
                // The interrupt is only a carrier: rethrowing the exception inside it lets the
                // awaiting code see the original instead of the wrapper.
                std::rethrow_exception(i.original);
            }
        },
        [](GraphDocumentCall &&call) { return graph_document_result(std::move(call)); });
}

// ---- search and deletion ---------------------------------------------------------------

py::object graph_cell(const common::pg::Result &r, size_t row, size_t col) {
    const common::pg::Cell &c = r.rows[row][col];
    // A cell without a value is an SQL NULL and becomes None; other cells are converted by the
    // type of their column, which is stored once per result and not per row.
    if (!c) return py::none();
    return common::py_pg::cell_to_python(r.types[col], *c);
}

// Names columns by position: the first key takes column 0, the next column 1. The key list must
// therefore follow the column order of the query and must not be longer than the row. With keys
// {"id", "name"} a row (7, "X") becomes {"id": 7, "name": "X"}.
py::dict graph_row_map(const common::pg::Result &r, size_t row, std::initializer_list<const char *> keys) {
    py::dict out;
    size_t col = 0;
    for (const char *k : keys) out[k] = graph_cell(r, row, col++);
    return out;
}

// Returns one of two shapes. Success carries results, query, search_type and entities_found; any
// other outcome carries an empty results list, the query and an error. search_type does not
// influence the search and is merely echoed.
py::dict graph_search_py(py::object self, py::object query, py::object top_k, py::object search_type,
                         py::object user_id) {
    std::string q = common::py_util::require_str(query, "query");
    // top_k is turned into a query parameter as it stands, with no integer check at this point.
    common::pg::Param limit = common::py_pg::to_param(top_k);
    std::optional<std::string> owner = common::py_util::require_optional_str(user_id, "user_id");
    py::object kg = py::getattr(self, "knowledge_graph", py::none());
    // A missing or None knowledge_graph gives a null port, which search_entities receives as such
    // and answers through its outcome.
    std::unique_ptr<gr::GraphConnections> port = kg.is_none() ? nullptr : knowledge_graph_connections(kg);
    gr::EntitySearch found = without_gil([&] {
        auto r = gr::search_entities(port.get(), q, limit, owner);
        // The connections are given up before the rows are converted, so `found` must own its data
        // and not refer back to the port.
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
        // relationships runs parallel to the entity rows: element i holds the links of entity i,
        // so it needs at least as many elements as there are entities. Each element has its own
        // column types.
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
    // Counts the entities in this reply, so it equals the length of results.
    out["entities_found"] = py::int_(found.entities.rows.size());
    return out;
}

// Turns the argument into a list of sources and leaves the deletion and its summary to
// delete_document_data. An unsuitable argument type is not raised here but passed on as a message.
py::dict graph_delete_py(py::object self, py::object document_sources, py::object user_id) {
    std::optional<std::string> owner = common::py_util::require_optional_str(user_id, "user_id");
    std::vector<Value> sources;
    std::optional<std::string> input_error;
    if (PyUnicode_Check(document_sources.ptr())) {
        // A lone str is one source and is not split into characters.
        sources.push_back(common::py_util::carried_utf8_of(document_sources));
    } else if (PyList_Check(document_sources.ptr()) || PyTuple_Check(document_sources.ptr())) {
        // Order and duplicates are kept as given. Elements that are not str are converted as well,
        // so one odd element does not reject the whole list.
        for (py::handle s : document_sources)
            sources.push_back(PyUnicode_Check(s.ptr()) ? Value(common::py_util::carried_utf8_of(s))
                                                       : graph_content_value(s));
    } else {
        // Worded like Python's own TypeError: passing 5 gives "'int' object is not iterable".
        // sources stays empty in this case.
        input_error = "'" + common::py_util::type_name(document_sources) + "' object is not iterable";
    }
    py::object kg = py::getattr(self, "knowledge_graph", py::none());
    // Built and destroyed with the GIL held; only its use lies inside the stretch without the GIL.
    gr::SourceDeletion deletion = graph_source_deletion(kg, owner);
    Value summary = without_gil([&] { return gr::delete_document_data(deletion, sources, input_error); });
    return to_python(summary);
}

// ---- query modes ----------------------------------------------------------------------

gr::GraphQuery graph_query(py::handle query) {
    gr::GraphQuery q;
    // text is set for a str alone, so a search mode can tell a real query from another value.
    // shown and kind are filled either way: for 12 text is absent, shown is "12" and kind is
    // "int".
    if (PyUnicode_Check(query.ptr())) q.text = common::py_util::carried_utf8_of(query);
    q.shown = q.text ? *q.text : common::py_util::text_of(query);
    q.kind = common::py_util::type_name(query);
    return q;
}

using QueryMode = Value (*)(gr::GraphConnections &, const gr::GraphQuery &, const std::optional<std::string> &);

// The three searches share one signature, so a function pointer selects the mode and the argument
// handling exists once. The port is local to the call and outlives the lambda that uses it.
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
            // The message follows the one Python's re module gives for a wrong argument type. A
            // bytes object is refused too, since only str passes this check.
            if (!PyUnicode_Check(query.ptr()))
                throw py::type_error("expected string or bytes-like object, got '" + common::py_util::type_name(query) +
                                     "'");
            return gr::extract_query_keywords(common::py_util::carried_utf8_of(query));
        },
        py::arg("query"));
    // The three module-level searches fall back to the user "admin", whereas the methods of
    // GraphRAGProcessor fall back to None, so leaving user_id out does not mean the same in both
    // places.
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

    // dynamic_attr gives the object a __dict__, which holds state such as knowledge_graph,
    // embeddings and embedding_model that the methods above read by name.
    py::class_<GraphProcessor, GraphProcessorPtr> cls(m, "GraphRAGProcessor", py::dynamic_attr());
    // This initialiser ignores its config and supplies the shared native half; config takes effect
    // through __new__ below.
    cls.def(py::init([](py::object) { return GraphProcessor::allocate(); }), py::arg("config") = py::none());
    common::py_util::make_singleton(cls, &GraphProcessor::allocate);
    set_graph_processor_class(cls);
    cls.attr("_lock") = common::py_util::import_cached("threading").attr("Lock")();
    // Set after make_singleton, so this is the __new__ in force and a construction goes through
    // construction_request. Python makes __new__ static by itself only inside a class body, so an
    // assigned one needs the explicit staticmethod.
    cls.attr("__new__") = py::staticmethod(
        py::cpp_function([](py::handle, py::object config) { return construction_request(std::move(config)); },
                         py::arg("cls"), py::arg("config") = py::none(), py::name("__new__")));
    // Being static, it can be read on the class before any construction. Reading it may create the
    // native half but does not start the initialisation.
    cls.def_property_readonly_static("_initialized",
                                     [](py::object) { return GraphProcessor::allocate()->init.done(); });
    cls.def_property_readonly("_initializing", [](const GraphProcessor &p) { return p.init.running(); });

    // Runs outside initialise_once, so each call sets the model up again. The name is read from
    // the object's embedding_model attribute, which must exist by then, and it is read before the
    // GIL is released.
    cls.def("_init_embedding_model", [](py::object self) {
        std::unique_ptr<gr::ProcessorHost> host = graph_processor_host(self, py::none());
        std::string name = common::py_util::text_of(self.attr("embedding_model"));
        without_gil([&] { gr::init_embedding_model(*host, name); });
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
