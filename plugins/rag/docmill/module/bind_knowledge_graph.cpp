// The Python face of KnowledgeGraph: its attributes and the store operations,
// each converting its arguments, running without the GIL and converting the
// result back. The store's logic is in graph/graph_*.
#include "common/errors.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pg_value.hpp"
#include "common/py/pybind.hpp"
#include "common/py/value.hpp"
#include "plugins/rag/docmill/graph/graph_communities.hpp"
#include "plugins/rag/docmill/graph/graph_deletion.hpp"
#include "plugins/rag/docmill/graph/graph_store.hpp"
#include "plugins/rag/docmill/graph/graph_writes.hpp"
#include "plugins/rag/docmill/module/host_graph.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/module/registry.hpp"

namespace docmill::bind {

namespace {

using common::Value;
using common::py_util::raise_arg_type;
using common::py_util::read_str;
using common::py_util::require_optional_str;
using common::py_util::require_str;
using common::py_util::truthy;
using common::py_util::without_gil;
namespace pg = common::pg;

// The instance's attributes, in the order the constructor sets them. Callers
// may replace any of them; the operations read `doc_processor` and `user_id`
// once when they start.
struct KnowledgeGraphState {
    // Each operation that needs a connection port builds it from this object when it starts, so a
    // replacement takes effect with the next operation.
    py::object doc_processor;
    py::object db_config;
    // The fallback owner for add_entity, add_relationship and detect_communities. None means there
    // is no fallback; other kinds are not refused until one of these operations reads it.
    py::object user_id;
    py::object logger;
    py::object entities;
    py::object relationships;
};
using StatePtr = std::shared_ptr<KnowledgeGraphState>;

// Looks up get_rag_settings on the Python module at each call, so a function put in its place
// there is used. It runs Python code and needs the GIL.
py::object default_db_config_py() {
    Value settings = common::py_value::to_value(core_module().attr("get_rag_settings")());
    return common::py_value::to_python(graph::default_db_config(settings));
}

// Every instance takes the processor that get_instance returns. An empty dict counts as no
// db_config, like None, and gets the defaults; any other true value is kept as the same object,
// unchecked.
StatePtr construct(py::object db_config, py::object user_id) {
    auto s = std::make_shared<KnowledgeGraphState>();
    s->doc_processor = core_module().attr("DocumentProcessor").attr("get_instance")();
    s->db_config = truthy(db_config) ? std::move(db_config) : default_db_config_py();
    s->user_id = std::move(user_id);
    s->logger = core_module().attr("Logger")();
    s->entities = py::dict();
    s->relationships = py::dict();
    return s;
}

// The store's owner as the writes and the detection fall back on it.
std::optional<std::string> store_user(const KnowledgeGraphState &s) {
    // No owner is kept apart from an empty one: None gives no value, while "" is passed on as
    // text.
    if (s.user_id.is_none()) return std::nullopt;
    return read_str(s.user_id, "user_id");
}

// None means no documents. A plain string is refused, because iterating it would turn "ab" into
// the two sources "a" and "b". Each item must itself be text.
std::vector<std::string> read_source_docs(py::handle obj) {
    std::vector<std::string> out;
    if (obj.is_none()) return out;
    if (!PyList_Check(obj.ptr()) && !PyTuple_Check(obj.ptr())) raise_arg_type("source_docs", "list", obj);
    for (py::handle item : obj) out.push_back(read_str(item, "source_docs"));
    return out;
}

// A map bound as JSON; a value JSON cannot hold fails the write, as the JSON
// adapter's failure would inside the statement.
graph::JsonArgument read_properties(py::handle obj) {
    graph::JsonArgument arg;
    // None, an empty dict and other false values all give the default argument, with neither a
    // value nor an error set here.
    if (!truthy(obj)) return arg;
    try {
        arg.value = common::py_value::to_value(obj);
    } catch (py::error_already_set &e) {
        // An interrupt must reach the caller; stored as text, it would look like an ordinary
        // conversion failure.
        if (common::py_util::is_interrupt(e)) throw;
        // The failure is kept as text because the write runs without the GIL, where a Python
        // exception object could not be handled.
        arg.error = common::py_util::str_of(e.value());
    } catch (const common::Error &e) {
        arg.error = e.what();
    }
    return arg;
}

// Keeps SQL NULL apart from an empty text: no value binds NULL, while "" binds an empty string.
pg::Param optional_text(const std::optional<std::string> &t) {
    if (!t) return pg::Null{};
    return pg::Text(*t);
}

// Both branches are wrapped in py::object because the conditional needs one common type. An id of
// 0 is still returned as 0, since the test is for presence and not for truth.
py::object id_or_none(const std::optional<int64_t> &id) {
    return id ? py::object(py::int_(*id)) : py::object(py::none());
}

// Arguments are converted in signature order, so the first bad one is the one reported. Everything
// that comes from Python is in w, fallback or port before the GIL is released.
py::object add_entity_py(KnowledgeGraphState &self, py::object name, py::object entity_type, py::object description,
                         py::object properties, py::object source_docs, py::object user_id) {
    graph::EntityWrite w;
    w.name = require_str(name, "name");
    w.entity_type = require_str(entity_type, "entity_type");
    w.description = optional_text(require_optional_str(description, "description"));
    w.properties = read_properties(properties);
    w.source_docs = read_source_docs(source_docs);
    w.user_id = require_optional_str(user_id, "user_id");
    // The call's own user id and the instance's are passed separately, leaving the choice between
    // them to the store. The instance's is read even when the call names a user, so an unreadable
    // one fails either way.
    std::optional<std::string> fallback = store_user(self);
    PyGraphConnections port(self.doc_processor);
    return id_or_none(without_gil([&] { return graph::add_entity(port, w, fallback); }));
}

py::object add_relationship_py(KnowledgeGraphState &self, py::object source_entity_id, py::object target_entity_id,
                               py::object rel_type, py::object description, py::object weight, py::object properties,
                               py::object source_docs, py::object user_id) {
    graph::RelationshipWrite w;
    // The ids and the weight become query parameters without a text check of the kind that
    // rel_type gets; to_param decides which Python values it accepts.
    w.source_entity_id = common::py_pg::to_param(source_entity_id);
    w.target_entity_id = common::py_pg::to_param(target_entity_id);
    w.rel_type = require_str(rel_type, "rel_type");
    w.description = optional_text(require_optional_str(description, "description"));
    w.weight = common::py_pg::to_param(weight);
    w.properties = read_properties(properties);
    w.source_docs = read_source_docs(source_docs);
    w.user_id = require_optional_str(user_id, "user_id");
    std::optional<std::string> fallback = store_user(self);
    PyGraphConnections port(self.doc_processor);
    return id_or_none(without_gil([&] { return graph::add_relationship(port, w, fallback); }));
}

// A NULL cell becomes None. Any other is decoded by its column's type, so the result's types and
// row cells must line up by index. The row and column are not range-checked.
py::object cell(const pg::Result &r, size_t row, size_t col) {
    const pg::Cell &c = r.rows[row][col];
    if (!c) return py::none();
    return common::py_pg::cell_to_python(r.types[col], *c);
}

// Turns a NULL array into a new empty list, so callers can take its length; py::len on None would
// raise TypeError.
py::object list_cell(const pg::Result &r, size_t row, size_t col) {
    py::object v = cell(r, row, col);
    return v.is_none() ? py::list() : v;
}

// CommunityRecord maps, keys in their order.
py::list community_records(const pg::Result &r) {
    py::list out;
    for (size_t i = 0; i < r.rows.size(); ++i) {
        py::dict rec;
        // Columns are read by position, 0 to 7, so the listing query must select them in just this
        // order. Nothing here checks names or the number of columns, and a change to the query
        // needs the same change here.
        rec["id"] = cell(r, i, 0);
        rec["name"] = cell(r, i, 1);
        rec["description"] = cell(r, i, 2);
        rec["entities"] = list_cell(r, i, 3);
        py::object entity_ids = list_cell(r, i, 4);
        rec["entity_ids"] = entity_ids;
        rec["source_documents"] = list_cell(r, i, 5);
        rec["level"] = cell(r, i, 6);
        rec["properties"] = cell(r, i, 7);
        // Counts the ids, not the names in "entities": ids [4, 9, 12] give 3, and a NULL column
        // gives 0.
        rec["entity_count"] = py::len(entity_ids);
        out.append(rec);
    }
    return out;
}

// The listing comes back as plain database cells, so building the Python records can wait until
// the GIL is held again.
py::list detect_communities_py(KnowledgeGraphState &self, py::object user_id) {
    std::optional<std::string> user = require_optional_str(user_id, "user_id");
    std::optional<std::string> fallback = store_user(self);
    PyGraphConnections port(self.doc_processor);
    graph::CommunityListing listing = without_gil([&] { return graph::detect_communities(port, user, fallback); });
    return community_records(listing.rows);
}

// GraphDeletionCounts, keys in their order.
py::dict deletion_record(const graph::GraphDeletionCounts &c) {
    py::dict rec;
    // A failed deletion is returned as a record and not raised. It has no "deleted_counts" or
    // "total_deleted", so callers must look at "status" first.
    if (!c.success) {
        rec["status"] = "error";
        rec["message"] = c.message;
        return rec;
    }
    py::dict counts;
    counts["entities"] = c.entities;
    counts["relationships"] = c.relationships;
    counts["communities"] = c.communities;
    rec["status"] = "success";
    rec["deleted_counts"] = counts;
    rec["total_deleted"] = c.total();
    return rec;
}

// Unlike the writes, this does not fall back on the instance's user_id: when the argument is None,
// the deletion is told that no user was given.
py::dict delete_document_graph_data_py(KnowledgeGraphState &self, py::object document_source, py::object user_id) {
    std::string source = require_str(document_source, "document_source");
    std::optional<std::string> user = require_optional_str(user_id, "user_id");
    PyGraphConnections port(self.doc_processor);
    return deletion_record(without_gil([&] { return graph::delete_document_graph_data(port, source, user); }));
}

void register_knowledge_graph(py::module_ &m) {
    // With dynamic_attr, Python code can also set attributes that are not declared here, as on an
    // ordinary Python object.
    py::class_<KnowledgeGraphState, StatePtr> cls(m, "KnowledgeGraph", py::dynamic_attr());
    cls.def(py::init(&construct), py::arg("db_config") = py::none(), py::arg("user_id") = py::none());
    cls.def_readwrite("doc_processor", &KnowledgeGraphState::doc_processor);
    cls.def_readwrite("db_config", &KnowledgeGraphState::db_config);
    cls.def_readwrite("user_id", &KnowledgeGraphState::user_id);
    cls.def_readwrite("logger", &KnowledgeGraphState::logger);
    cls.def_readwrite("entities", &KnowledgeGraphState::entities);
    cls.def_readwrite("relationships", &KnowledgeGraphState::relationships);

    cls.def("_get_default_db_config", [](const KnowledgeGraphState &) { return default_db_config_py(); });
    // Opens the connection through the graph code directly, without the instance's doc_processor
    // or db_config. A null connection is returned as None, which callers must check for.
    cls.def("get_connection", [](const KnowledgeGraphState &) -> py::object {
        graph::ConnPtr conn = without_gil([] { return graph::get_connection(); });
        return conn ? py::cast(conn) : py::none();
    });
    cls.def("initialize_schema", [](KnowledgeGraphState &self) {
        // The port is built before the GIL is released, because it is made from a Python object.
        PyGraphConnections port(self.doc_processor);
        return without_gil([&] { return graph::initialize_schema(port); });
    });
    cls.def("add_entity", &add_entity_py, py::arg("name"), py::arg("entity_type"), py::arg("description") = py::none(),
            py::arg("properties") = py::none(), py::arg("source_docs") = py::none(), py::arg("user_id") = py::none());
    cls.def("add_relationship", &add_relationship_py, py::arg("source_entity_id"), py::arg("target_entity_id"),
            py::arg("rel_type"), py::arg("description") = py::none(), py::arg("weight") = 1.0,
            py::arg("properties") = py::none(), py::arg("source_docs") = py::none(), py::arg("user_id") = py::none());
    cls.def("detect_communities", &detect_communities_py, py::arg("user_id") = py::none());
    cls.def("delete_document_graph_data", &delete_document_graph_data_py, py::arg("document_source"),
            py::arg("user_id") = py::none());
}

}  // namespace

// Gives other bindings the connections of a KnowledgeGraph, Python subclasses included. Any other
// object yields null, so the caller must test the result. It reads Python state and must be called
// with the GIL held.
std::unique_ptr<graph::GraphConnections> knowledge_graph_connections(py::handle obj) {
    if (!py::isinstance<KnowledgeGraphState>(obj)) return nullptr;
    return std::make_unique<PyGraphConnections>(obj.cast<KnowledgeGraphState &>().doc_processor);
}

DOCMILL_BINDING(170, register_knowledge_graph);

}  // namespace docmill::bind
