// Bindings of the PostgreSQL client (connections, cursors, the keyed pool), the
// pool manager and shared-pool functions, and the vector store. Python values
// are turned into statement parameters here, with the GIL held; every database
// step then runs with the GIL released.
#include <atomic>

#include "common/pg/errors.hpp"
#include "common/py/pybind.hpp"
#include "common/py/singleton.hpp"
#include "common/py/value.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/module/registry.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/store/connection_tracking.hpp"
#include "plugins/rag/docmill/store/global_store.hpp"
#include "plugins/rag/docmill/store/host_lookup.hpp"
#include "plugins/rag/docmill/store/pool_manager.hpp"
#include "plugins/rag/docmill/store/shared_pool.hpp"

namespace docmill::bind {

namespace {

namespace pg = common::pg;
namespace st = docmill::store;
using common::py_util::import_cached;
using common::py_util::is_interrupt;
using ConnPtr = std::shared_ptr<pg::Connection>;
using PoolPtr = std::shared_ptr<pg::KeyedPool>;

// An ordinary error of a host callback, carried through C++ so the caller gets
// the original Python exception back.
struct HostError : common::Error {
    HostError(const std::string &message, std::exception_ptr original)
        : common::Error(message), original(std::move(original)) {}
    std::exception_ptr original;
};

struct PyErrors {
    py::object database, operational, interface, in_failed, pool;
};
PyErrors &py_errors() {
    static auto *e = new PyErrors();  // lives as long as the interpreter
    return *e;
}

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

std::string error_text(const py::error_already_set &e) {
    try {
        return py::str(e.value()).cast<std::string>();
    } catch (...) {
        return e.what();
    }
}

// ---- Python values to statement parameters ----

bool has_attr(py::handle obj, const char *name) { return PyObject_HasAttrString(obj.ptr(), name) == 1; }

bool is_instance_of(py::handle obj, const char *module, const char *cls) {
    py::object type = import_cached(module).attr(cls);
    return PyObject_IsInstance(obj.ptr(), type.ptr()) == 1;
}

struct JsonAdapter {
    py::object adapted;
};

pg::Param to_param(py::handle obj, int depth = 0);

pg::Param sequence_param(py::handle obj, int depth) {
    if (depth > 0) return pg::Unadaptable{"list"};
    std::vector<pg::Param> items;
    for (py::handle item : obj) items.push_back(to_param(item, depth + 1));
    return pg::array_param(items);
}

pg::Param to_param(py::handle obj, int depth) {
    PyObject *p = obj.ptr();
    if (p == Py_None) return pg::Null{};
    if (PyBool_Check(p)) return p == Py_True;
    if (PyLong_Check(p)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
        if (overflow) return pg::Numeric{py::str(obj).cast<std::string>()};
        return static_cast<int64_t>(v);
    }
    if (PyFloat_Check(p)) return PyFloat_AsDouble(p);
    if (PyUnicode_Check(p)) return pg::Text(obj.cast<std::string>());
    if (PyBytes_Check(p) || PyByteArray_Check(p) || PyMemoryView_Check(p))
        return pg::Bytea{py::bytes(py::reinterpret_borrow<py::object>(obj)).cast<std::string>()};
    if (py::isinstance<JsonAdapter>(obj)) {
        return pg::json_param(common::py_value::to_value(obj.cast<JsonAdapter &>().adapted));
    }
    if (PyList_Check(p) || PyTuple_Check(p)) return sequence_param(obj, depth);
    if (is_instance_of(obj, "datetime", "date") || is_instance_of(obj, "datetime", "time"))
        return pg::Text(obj.attr("isoformat")().cast<std::string>());
    if (is_instance_of(obj, "decimal", "Decimal")) return pg::Numeric{py::str(obj).cast<std::string>()};
    if (is_instance_of(obj, "uuid", "UUID")) return pg::Text(py::str(obj).cast<std::string>());
    if (has_attr(obj, "tolist")) {  // numeric arrays and their scalars
        py::object plain = obj.attr("tolist")();
        if (!plain.is(obj)) return to_param(plain, depth);
    }
    return pg::Unadaptable{Py_TYPE(p)->tp_name};
}

std::vector<pg::Param> params_of(py::handle vars) {
    std::vector<pg::Param> out;
    if (PyDict_Check(vars.ptr())) throw common::TypeError("named parameters are not supported; pass a sequence");
    for (py::handle item : vars) out.push_back(to_param(item));
    return out;
}

// A vector of numbers: float32 buffers as they are, numeric arrays through their
// own conversion to a list, any other sequence item by item.
st::Vector to_vector(py::handle obj) {
    PyObject *p = obj.ptr();
    if (PyUnicode_Check(p) || PyBytes_Check(p))
        throw py::type_error("a vector must be a sequence of numbers, not " + type_name(obj));
    if (PyObject_CheckBuffer(p)) {
        py::buffer buf = py::reinterpret_borrow<py::buffer>(obj);
        py::buffer_info info = buf.request();
        if (info.ndim == 1 && info.format == py::format_descriptor<float>::format() &&
            info.strides[0] == sizeof(float)) {
            const float *data = static_cast<const float *>(info.ptr);
            return std::vector<float>(data, data + info.shape[0]);
        }
    }
    py::object seq = has_attr(obj, "tolist") ? obj.attr("tolist")() : py::reinterpret_borrow<py::object>(obj);
    std::vector<double> out;
    if (PyList_Check(seq.ptr()) || PyTuple_Check(seq.ptr())) out.reserve(py::len(seq));
    for (py::handle item : seq) {
        if (PyBool_Check(item.ptr()) ||
            !(PyFloat_Check(item.ptr()) || PyLong_Check(item.ptr()) || PyNumber_Check(item.ptr())))
            throw py::type_error("a vector item must be a number, not " + type_name(item));
        double v = PyFloat_AsDouble(item.ptr());
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        out.push_back(v);
    }
    return out;
}

// Runs `fn`, turning an ordinary Python error into its text (for the store's
// deferred failures); interruptions pass.
template <class F>
std::optional<std::string> capture_error(F &&fn) {
    try {
        fn();
        return std::nullopt;
    } catch (py::error_already_set &e) {
        if (is_interrupt(e)) throw;
        return error_text(e);
    } catch (const py::builtin_exception &e) {
        return std::string(e.what());
    } catch (const std::exception &e) {
        return std::string(e.what());
    }
}

bool truthy(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

st::FilterValue filter_value(py::handle v) {
    st::FilterValue f;
    if (PyDict_Check(v.ptr()) && v.cast<py::dict>().contains("$in")) {
        f.kind = st::FilterValue::Kind::IN_LIST;
        f.param = pg::Unadaptable{type_name(v)};
        py::object items = v.cast<py::dict>()["$in"];
        f.in_error = capture_error([&] {
            for (py::handle item : items) f.in_items.push_back(to_param(item));
        });
    } else if (PyUnicode_Check(v.ptr())) {
        f.kind = st::FilterValue::Kind::TEXT;
        f.text = v.cast<std::string>();
        f.param = pg::Text(f.text);
    } else {
        f.kind = st::FilterValue::Kind::OTHER;
        f.param = to_param(v);
    }
    return f;
}

st::StoreFilter store_filter(py::handle where) {
    st::StoreFilter f;
    if (where.is_none() || !truthy(where)) return f;
    f.given = true;
    if (!PyDict_Check(where.ptr())) {
        f.error = "where must be a dict, not " + type_name(where);
        return f;
    }
    py::dict d = py::reinterpret_borrow<py::dict>(where);
    if (d.contains("user_id")) f.user_id = filter_value(d["user_id"]);
    if (d.contains("source")) f.source = filter_value(d["source"]);
    if (d.contains("modification_date")) f.modification_date = filter_value(d["modification_date"]);
    return f;
}

st::DateRange date_range(py::handle filters) {
    st::DateRange r;
    if (filters.is_none() || !truthy(filters)) return r;
    r.given = true;
    if (!PyDict_Check(filters.ptr())) return r;
    py::dict d = py::reinterpret_borrow<py::dict>(filters);
    for (const char *key : {"date_from", "date_to"}) {
        if (!d.contains(key)) continue;
        py::object v = d[key];
        if (v.is_none() || !truthy(v)) continue;
        (std::string(key) == "date_from" ? r.date_from : r.date_to) = to_param(v);
    }
    return r;
}

st::GetArgs get_args(py::handle ids, py::handle where) {
    st::GetArgs a;
    if (!ids.is_none() && truthy(ids))
        a.ids = to_param(ids);
    else
        a.where = store_filter(where);
    return a;
}

std::optional<pg::Param> dict_param(const py::dict &d, const char *key) {
    if (!d.contains(key)) return std::nullopt;
    return to_param(d[key]);
}

st::AddItem add_item(py::handle id, py::handle document, py::handle metadata, py::handle embedding,
                     py::handle image_embedding) {
    st::AddItem item;
    item.error = capture_error([&] {
        if (!PyDict_Check(metadata.ptr())) throw py::type_error("metadata must be a dict, not " + type_name(metadata));
        py::dict meta = py::reinterpret_borrow<py::dict>(metadata);
        item.id = to_param(id);
        item.document = to_param(document);
        item.metadata = common::py_value::to_value(meta);
        item.filename = dict_param(meta, "filename");
        item.source = dict_param(meta, "source");
        item.full_path = dict_param(meta, "full_path");
        item.chunk_index = dict_param(meta, "chunk_index");
        item.user_id = dict_param(meta, "user_id");
        if (meta.contains("modification_date")) {
            py::object v = meta["modification_date"];
            using K = st::AddItem::DateKind;
            if (PyBool_Check(v.ptr())) {
                item.date_kind = K::NUMBER_INT;
                item.date_int = v.ptr() == Py_True ? 1 : 0;
            } else if (PyLong_Check(v.ptr())) {
                item.date_kind = K::NUMBER_INT;
                item.date_int = v.cast<int64_t>();
            } else if (PyFloat_Check(v.ptr())) {
                item.date_kind = K::NUMBER_FLOAT;
                item.date_float = v.cast<double>();
            } else if (PyUnicode_Check(v.ptr()) && common::text::isdigit(v.cast<std::string>())) {
                item.date_kind = K::DIGITS;
                item.date_digits = v.cast<std::string>();
            } else {
                item.date_kind = K::OTHER;
                item.date_other = to_param(v);
            }
        }
        item.embedding = to_vector(embedding);
        if (image_embedding && !image_embedding.is_none() && py::len(image_embedding) > 0)
            item.image_embedding = to_vector(image_embedding);
    });
    return item;
}

// ---- rows to Python ----

py::object cell_to_python(uint32_t type, const std::string &text);

py::object array_to_python(uint32_t elem, const std::string &text) {
    py::list out;
    for (const auto &item : pg::parse_array_literal(text)) out.append(item ? cell_to_python(elem, *item) : py::none());
    return std::move(out);
}

py::object cell_to_python(uint32_t type, const std::string &text) {
    switch (type) {
        case pg::oid::BOOL:
            return py::bool_(text == "t");
        case pg::oid::INT2:
        case pg::oid::INT4:
        case pg::oid::INT8:
        case pg::oid::OID:
            return py::reinterpret_steal<py::object>(PyLong_FromString(text.c_str(), nullptr, 10));
        case pg::oid::FLOAT4:
        case pg::oid::FLOAT8:
            return py::float_(pg::parse_double(text));
        case pg::oid::NUMERIC:
            return import_cached("decimal").attr("Decimal")(text);
        case pg::oid::JSON:
        case pg::oid::JSONB:
            return common::py_value::to_python(common::loads(text));
        case pg::oid::DATE:
            return import_cached("datetime").attr("date").attr("fromisoformat")(text);
        case pg::oid::TIMESTAMP:
        case pg::oid::TIMESTAMPTZ:
            return import_cached("datetime").attr("datetime").attr("fromisoformat")(text);
        case pg::oid::BYTEA: {
            std::string bytes;
            if (text.rfind("\\x", 0) == 0) {
                for (size_t i = 2; i + 1 < text.size(); i += 2)
                    bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
            } else {
                bytes = text;
            }
            return py::bytes(bytes);
        }
        case pg::oid::INT2_ARRAY:
            return array_to_python(pg::oid::INT2, text);
        case pg::oid::INT4_ARRAY:
            return array_to_python(pg::oid::INT4, text);
        case pg::oid::INT8_ARRAY:
            return array_to_python(pg::oid::INT8, text);
        case pg::oid::FLOAT4_ARRAY:
            return array_to_python(pg::oid::FLOAT4, text);
        case pg::oid::FLOAT8_ARRAY:
            return array_to_python(pg::oid::FLOAT8, text);
        case pg::oid::TEXT_ARRAY:
        case pg::oid::VARCHAR_ARRAY:
            return array_to_python(25, text);
        default:
            return py::str(text);
    }
}

// ---- cursor ----

struct Cursor {
    ConnPtr conn;
    bool dict_rows = false;
    bool closed = false;
    std::optional<pg::Result> result;
    size_t pos = 0;
    int64_t rowcount = -1;
    int64_t arraysize = 1;

    void check_open() const {
        if (closed) throw common::InterfaceError("cursor already closed");
        if (!conn || conn->closed() != 0) throw common::InterfaceError("connection already closed");
    }

    py::object row(size_t r) const {
        const pg::Result &res = *result;
        if (dict_rows) {
            py::dict d;
            for (size_t c = 0; c < res.columns.size(); ++c) {
                const auto &cell = res.rows[r][c];
                d[py::str(res.columns[c])] = cell ? cell_to_python(res.types[c], *cell) : py::none();
            }
            return std::move(d);
        }
        py::tuple t(res.columns.size());
        for (size_t c = 0; c < res.columns.size(); ++c) {
            const auto &cell = res.rows[r][c];
            t[c] = cell ? cell_to_python(res.types[c], *cell) : py::none();
        }
        return std::move(t);
    }

    void require_rows() const {
        if (!result || !result->has_rows()) throw common::DatabaseError("no results to fetch");
    }

    void execute(py::object query, py::object vars) {
        check_open();
        std::string sql = py::str(query).cast<std::string>();
        if (!PyUnicode_Check(query.ptr())) throw py::type_error("query must be str, not " + type_name(query));
        bool plain = vars.is_none();
        std::vector<pg::Param> params;
        if (!plain) params = params_of(vars);
        pg::Result res;
        {
            py::gil_scoped_release nogil;
            res = plain ? conn->execute_plain(sql) : conn->execute(sql, params);
        }
        result = std::move(res);
        pos = 0;
        rowcount = result->rowcount;
    }

    py::object fetchone() {
        require_rows();
        if (pos >= result->rows.size()) return py::none();
        return row(pos++);
    }

    py::list fetchmany(int64_t size) {
        require_rows();
        py::list out;
        for (int64_t i = 0; i < size && pos < result->rows.size(); ++i) out.append(row(pos++));
        return out;
    }

    py::list fetchall() {
        require_rows();
        py::list out;
        while (pos < result->rows.size()) out.append(row(pos++));
        return out;
    }

    py::object description() const {
        if (!result || !result->has_rows()) return py::none();
        py::list cols;
        for (size_t c = 0; c < result->columns.size(); ++c)
            cols.append(py::make_tuple(result->columns[c], result->types[c], py::none(), py::none(), py::none(),
                                       py::none(), py::none()));
        return py::tuple(cols);
    }
};

// ---- host lookup ----

py::module_ &module_ref() {
    static auto *m = new py::module_();
    return *m;
}

std::optional<std::string> host_get_var(const std::string &name) {
    py::gil_scoped_acquire gil;
    try {
        py::object v = module_ref().attr("getVarVal")(py::str(name));
        if (v.is_none()) return std::nullopt;
        std::string s = PyUnicode_Check(v.ptr()) ? v.cast<std::string>() : py::str(v).cast<std::string>();
        if (s.empty()) return std::nullopt;
        return s;
    } catch (py::error_already_set &e) {
        if (is_interrupt(e)) throw st::HostInterrupt{std::make_exception_ptr(e)};
        std::string text = error_text(e);
        throw HostError(text, std::make_exception_ptr(e));
    }
}

// ---- the one manager and the one store as Python objects ----

py::object &manager_class() {
    static auto *cls = new py::object();
    return *cls;
}

py::object manager_object() { return manager_class()(); }

std::shared_ptr<st::DBPoolManager> manager_for_python() {
    py::gil_scoped_release nogil;
    return st::construct_db_pool_manager();
}

py::object wrapper_object(const st::WrapperPtr &w) {
    // The shared store keeps one Python object, so attributes the host sets on it stay.
    static auto *keep = new py::object();
    static st::PostgreSQLWrapper *kept_ptr = nullptr;
    if (!w) return py::none();
    if (!*keep || kept_ptr != w.get()) {
        *keep = py::cast(w);
        kept_ptr = w.get();
    }
    return *keep;
}

std::string sqlstate_attr(const std::exception &e) { return pg::sqlstate_of(e); }

void raise_py(const py::object &cls, const std::exception &e) {
    py::object exc = cls(py::str(e.what()));
    std::string state = sqlstate_attr(e);
    exc.attr("pgcode") = state.empty() ? py::object(py::none()) : py::object(py::str(state));
    PyErr_SetObject(cls.ptr(), exc.ptr());
}

void translate(std::exception_ptr p) {
    try {
        std::rethrow_exception(p);
    } catch (const HostError &e) {
        std::rethrow_exception(e.original);
    } catch (const st::GeneralError &e) {
        PyErr_SetString(PyExc_Exception, e.what());
    } catch (const pg::PoolError &e) {
        raise_py(py_errors().pool, e);
    } catch (const common::OperationalError &e) {
        raise_py(py_errors().operational, e);
    } catch (const common::InterfaceError &e) {
        raise_py(py_errors().interface, e);
    } catch (const pg::SqlError &e) {
        raise_py(e.sqlstate == pg::SQLSTATE_IN_FAILED_TRANSACTION ? py_errors().in_failed : py_errors().database, e);
    } catch (const common::DatabaseError &e) {
        raise_py(py_errors().database, e);
    }
}

// Runs C++ store code with the GIL released; a host interruption crossing it
// comes back as the original Python exception.
template <class F>
auto without_gil(F &&fn) -> decltype(fn()) {
    try {
        py::gil_scoped_release nogil;
        return fn();
    } catch (const st::HostInterrupt &i) {
        std::rethrow_exception(i.original);
    }
}

ConnPtr as_connection(py::handle obj) {
    if (py::isinstance<pg::Connection>(obj)) return obj.cast<ConnPtr>();
    return nullptr;
}

PoolPtr as_pool(py::handle obj, const char *param) {
    if (obj.is_none()) return nullptr;
    if (!py::isinstance<pg::KeyedPool>(obj))
        throw py::type_error(std::string(param) + " must be a ConnectionPool or None, not " + type_name(obj));
    return obj.cast<PoolPtr>();
}

py::dict record(const common::Value &v) { return common::py_value::to_python(v).cast<py::dict>(); }

void return_foreign_connection(py::handle conn) {
    // Not a connection of this client: only its own close operation can release it.
    logger().info("❌ 연결 반환 중 오류: unsupported connection object: " + type_name(conn));
    try {
        if (has_attr(conn, "close")) {
            double t1 = py::module_::import("time").attr("time")().cast<double>();
            conn.attr("close")();
            double t2 = py::module_::import("time").attr("time")().cast<double>();
            logger().info("🔧 최종 폴백으로 연결 직접 닫기: " + common::text::format_fixed(t2 - t1, 3) + "s");
        }
    } catch (py::error_already_set &e) {
        if (is_interrupt(e)) throw;
        logger().info("❌ 연결 닫기도 실패: " + error_text(e));
    }
}

class TrackingView {};

std::atomic<uint64_t> g_auto_key{1};

}  // namespace

void register_store(py::module_ &m) {
    module_ref() = m;
    st::set_host_lookup([](const std::string &name) { return host_get_var(name); });

    auto &errs = py_errors();
    errs.database = py::reinterpret_steal<py::object>(
        PyErr_NewException("plugins.rag.docmill.DatabaseError", PyExc_Exception, nullptr));
    errs.operational = py::reinterpret_steal<py::object>(
        PyErr_NewException("plugins.rag.docmill.OperationalError", errs.database.ptr(), nullptr));
    errs.interface = py::reinterpret_steal<py::object>(
        PyErr_NewException("plugins.rag.docmill.InterfaceError", errs.database.ptr(), nullptr));
    errs.in_failed = py::reinterpret_steal<py::object>(
        PyErr_NewException("plugins.rag.docmill.InFailedSqlTransaction", errs.database.ptr(), nullptr));
    errs.pool = py::reinterpret_steal<py::object>(
        PyErr_NewException("plugins.rag.docmill.PoolError", errs.database.ptr(), nullptr));
    m.attr("DatabaseError") = errs.database;
    m.attr("OperationalError") = errs.operational;
    m.attr("InterfaceError") = errs.interface;
    m.attr("InFailedSqlTransaction") = errs.in_failed;
    m.attr("PoolError") = errs.pool;
    // Module-local: tried before the process-wide translators that other
    // extension modules register when they load.
    py::register_local_exception_translator(&translate);

    // ---- client ----
    py::class_<JsonAdapter>(m, "Json", "JSON parameter adapter: binds a dict or list as a JSON value.")
        .def(py::init([](py::object adapted) { return JsonAdapter{std::move(adapted)}; }), py::arg("adapted"))
        .def_property_readonly("adapted", [](const JsonAdapter &j) { return j.adapted; });

    py::class_<Cursor, std::shared_ptr<Cursor>>(m, "Cursor")
        .def("execute", &Cursor::execute, py::arg("query"), py::arg("vars") = py::none())
        .def(
            "executemany",
            [](Cursor &c, py::object query, py::object seq) {
                for (py::handle vars : seq) c.execute(query, py::reinterpret_borrow<py::object>(vars));
            },
            py::arg("query"), py::arg("vars_list"))
        .def("fetchone", &Cursor::fetchone)
        .def(
            "fetchmany",
            [](Cursor &c, py::object size) { return c.fetchmany(size.is_none() ? c.arraysize : size.cast<int64_t>()); },
            py::arg("size") = py::none())
        .def("fetchall", &Cursor::fetchall)
        .def("close", [](Cursor &c) { c.closed = true; })
        .def_property_readonly("closed", [](const Cursor &c) { return c.closed || !c.conn || c.conn->closed() != 0; })
        .def_property_readonly("rowcount", [](const Cursor &c) { return c.rowcount; })
        .def_property_readonly("description", &Cursor::description)
        .def_property_readonly("connection", [](const Cursor &c) { return c.conn; })
        .def_readwrite("arraysize", &Cursor::arraysize)
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__",
             [](Cursor &c) {
                 py::object r = c.fetchone();
                 if (r.is_none()) throw py::stop_iteration();
                 return r;
             })
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Cursor &c, py::args) {
            c.closed = true;
            return false;
        });

    py::class_<pg::Connection, std::shared_ptr<pg::Connection>>(m, "Connection")
        .def(
            "cursor",
            [](ConnPtr self, bool dict_rows) {
                if (self->closed() != 0) throw common::InterfaceError("connection already closed");
                auto c = std::make_shared<Cursor>();
                c->conn = std::move(self);
                c->dict_rows = dict_rows;
                return c;
            },
            py::arg("dict_rows") = false, "A cursor; with dict_rows its rows are dicts keyed by column name.")
        .def("commit", [](pg::Connection &c) { without_gil([&] { c.commit(); }); })
        .def("rollback", [](pg::Connection &c) { without_gil([&] { c.rollback(); }); })
        .def("close", [](pg::Connection &c) { without_gil([&] { c.close(); }); })
        .def_property_readonly("closed", &pg::Connection::closed)
        .def_property("autocommit", &pg::Connection::autocommit, &pg::Connection::set_autocommit)
        .def_property_readonly("serial", &pg::Connection::serial, "Identity of the connection; never reused.")
        .def("__repr__", [](const pg::Connection &c) {
            return "<Connection serial=" + std::to_string(c.serial()) + " closed=" + std::to_string(c.closed()) + ">";
        });

    py::class_<pg::KeyedPool, std::shared_ptr<pg::KeyedPool>>(m, "ConnectionPool")
        .def(py::init([](int64_t minconn, int64_t maxconn, py::kwargs kwargs) -> PoolPtr {
                 pg::ConnParams params;
                 for (auto [k, v] : kwargs) params.emplace_back(py::str(k), py::str(v));
                 return without_gil([&] { return std::make_shared<pg::ThreadedPool>(minconn, maxconn, params); });
             }),
             py::arg("minconn"), py::arg("maxconn"))
        .def(
            "getconn",
            [](pg::KeyedPool &pool, py::object key) {
                uint64_t k = key.is_none() ? g_auto_key.fetch_add(1) : key.cast<uint64_t>();
                return without_gil([&] { return pool.take(k); });
            },
            py::arg("key") = py::none())
        .def(
            "putconn",
            [](pg::KeyedPool &pool, ConnPtr conn, py::object key, bool close) {
                uint64_t k = key.is_none() ? 0 : key.cast<uint64_t>();
                without_gil([&] { pool.give_back(conn, k, close); });
            },
            py::arg("conn"), py::arg("key") = py::none(), py::arg("close") = false)
        .def("closeall", [](pg::KeyedPool &pool) { without_gil([&] { pool.close_all(); }); })
        .def_property_readonly("closed",
                               [](pg::KeyedPool &pool) {
                                   auto *t = dynamic_cast<pg::ThreadedPool *>(&pool);
                                   return t ? t->closed() : false;
                               })
        .def_property_readonly("minconn",
                               [](pg::KeyedPool &pool) -> py::object {
                                   auto *t = dynamic_cast<pg::ThreadedPool *>(&pool);
                                   return t ? py::object(py::int_(t->min_conn())) : py::object(py::none());
                               })
        .def_property_readonly("maxconn", [](pg::KeyedPool &pool) -> py::object {
            auto *t = dynamic_cast<pg::ThreadedPool *>(&pool);
            return t ? py::object(py::int_(t->max_conn())) : py::object(py::none());
        });

    // ---- pool manager ----
    py::class_<st::DBPoolManager, std::shared_ptr<st::DBPoolManager>> mgr(m, "DBPoolManager", py::dynamic_attr());
    mgr.def(py::init(&manager_for_python));
    common::py_util::make_singleton(mgr, &manager_for_python);
    manager_class() = mgr;
    mgr.def("get_pool_config",
            [](st::DBPoolManager &self) {
                st::PoolSizing s = without_gil([&] { return self.get_pool_config(); });
                py::dict d;
                d["min_conn"] = s.min_conn;
                d["max_conn"] = s.max_conn;
                return d;
            })
        .def(
            "get_or_create_pool",
            [](st::DBPoolManager &self, std::string name) {
                return without_gil([&] { return self.get_or_create_pool(name); });
            },
            py::arg("pool_name") = "default")
        .def(
            "get_connection",
            [](st::DBPoolManager &self, std::string name) {
                return without_gil([&] { return self.get_connection(name); });
            },
            py::arg("pool_name") = "default", "연결 획득 - 스레드 ID를 키로 사용")
        .def(
            "return_connection",
            [](st::DBPoolManager &self, py::object conn, std::string name) {
                ConnPtr c = as_connection(conn);
                if (!c) return;
                without_gil([&] { self.return_connection(c, name); });
            },
            py::arg("conn"), py::arg("pool_name") = "default", "연결 반환 - 스레드 ID를 키로 사용")
        .def(
            "recreate_pool",
            [](st::DBPoolManager &self, std::string name) { without_gil([&] { self.recreate_pool(name); }); },
            py::arg("pool_name") = "default")
        .def("close_all_pools", [](st::DBPoolManager &self) { without_gil([&] { self.close_all_pools(); }); })
        .def_property_readonly("pools",
                               [](st::DBPoolManager &self) {
                                   py::dict d;
                                   for (const auto &[name, pool] : self.pools()) d[py::str(name)] = pool;
                                   return d;
                               })
        .def_property_readonly("config", [](st::DBPoolManager &self) -> py::object {
            auto cfg = self.config();
            if (!cfg) throw py::attribute_error("'DBPoolManager' object has no attribute 'config'");
            return record(*cfg);
        });

    m.def("get_db_pool_manager", [] {
        without_gil([] { return st::get_db_pool_manager(); });
        return manager_object();
    });
    m.def("init_global_db_pool", [] { return without_gil([] { return st::init_global_db_pool(); }); });

    // ---- shared-pool functions ----
    m.def(
        "get_pool_connection", [] { return without_gil([] { return st::get_pool_connection(); }); },
        "Connection pool에서 연결을 가져오기 - 중앙 관리자 사용");
    m.def(
        "return_pool_connection",
        [](py::object conn) {
            if (conn.is_none()) return;
            ConnPtr c = as_connection(conn);
            if (!c) {
                return_foreign_connection(conn);
                return;
            }
            without_gil([&] { st::return_pool_connection(c); });
        },
        py::arg("conn"), "Connection을 pool로 반환 - 중앙 관리자 사용");

    py::class_<TrackingView>(
        m, "ConnectionTracking",
        "Live view of the connection bookkeeping: serial number -> pooled (True) or direct (False).")
        .def("__len__", [](const TrackingView &) { return st::connection_tracking().size(); })
        .def("__contains__",
             [](const TrackingView &, py::object key) {
                 ConnPtr c = as_connection(key);
                 uint64_t serial = c ? c->serial() : key.cast<uint64_t>();
                 return st::connection_tracking().get(serial).has_value();
             })
        .def(
            "get",
            [](const TrackingView &, py::object key, py::object fallback) -> py::object {
                ConnPtr c = as_connection(key);
                uint64_t serial = c ? c->serial() : key.cast<uint64_t>();
                auto v = st::connection_tracking().get(serial);
                return v ? py::object(py::bool_(*v)) : fallback;
            },
            py::arg("key"), py::arg("default") = py::none())
        .def("items",
             [](const TrackingView &) {
                 py::list out;
                 for (const auto &[k, v] : st::connection_tracking().snapshot()) out.append(py::make_tuple(k, v));
                 return out;
             })
        .def("__repr__", [](const TrackingView &) {
            std::string s = "{";
            bool first = true;
            for (const auto &[k, v] : st::connection_tracking().snapshot()) {
                s += (first ? "" : ", ") + std::to_string(k) + ": " + (v ? "True" : "False");
                first = false;
            }
            return s + "}";
        });
    m.attr("_connection_tracking") = py::cast(TrackingView{});

    // ---- vector store ----
    py::class_<st::PostgreSQLWrapper, std::shared_ptr<st::PostgreSQLWrapper>>(m, "PostgreSQLWrapper",
                                                                              py::dynamic_attr())
        .def(py::init([](py::object db_pool) {
                 PoolPtr pool = as_pool(db_pool, "db_pool");
                 return without_gil([&] { return std::make_shared<st::PostgreSQLWrapper>(pool); });
             }),
             py::arg("db_pool") = py::none())
        .def_property_readonly("db_config", [](const st::PostgreSQLWrapper &w) { return record(w.db_config()); })
        .def_property_readonly("db_pool", [](const st::PostgreSQLWrapper &w) { return w.db_pool(); })
        .def("get_connection", [](st::PostgreSQLWrapper &w) { return without_gil([&] { return w.get_connection(); }); })
        .def(
            "return_connection",
            [](st::PostgreSQLWrapper &w, py::object conn) {
                if (conn.is_none()) return;
                ConnPtr c = as_connection(conn);
                if (!c) {
                    // No closed indicator: counts as closed.
                    if (w.db_pool())
                        logger().info("⚠️ 이미 닫힌 연결은 풀에 반환하지 않음 (PostgreSQLWrapper)");
                    return;
                }
                without_gil([&] { w.return_connection(c); });
            },
            py::arg("conn"))
        .def(
            "add",
            [](st::PostgreSQLWrapper &w, py::object ids, py::object documents, py::object metadatas,
               py::object embeddings, py::object image_embeddings) {
                std::vector<st::AddItem> items;
                auto walk_error = capture_error([&] {
                    bool images = PyList_Check(image_embeddings.ptr()) && py::len(image_embeddings) > 0;
                    size_t image_count = images ? py::len(image_embeddings) : 0;
                    py::iterator it_ids = py::iter(ids), it_docs = py::iter(documents), it_meta = py::iter(metadatas),
                                 it_emb = py::iter(embeddings);
                    for (size_t i = 0;; ++i) {
                        if (it_ids == py::iterator::sentinel() || it_docs == py::iterator::sentinel() ||
                            it_meta == py::iterator::sentinel() || it_emb == py::iterator::sentinel())
                            break;
                        py::handle image =
                            i < image_count ? py::handle(image_embeddings.cast<py::list>()[i]) : py::handle();
                        items.push_back(add_item(*it_ids, *it_docs, *it_meta, *it_emb, image));
                        ++it_ids;
                        ++it_docs;
                        ++it_meta;
                        ++it_emb;
                    }
                });
                if (walk_error) {
                    st::AddItem failed;
                    failed.error = walk_error;
                    items.push_back(std::move(failed));
                }
                return without_gil([&] { return w.add(items); });
            },
            py::arg("ids"), py::arg("documents"), py::arg("metadatas"), py::arg("embeddings"),
            py::arg("image_embeddings") = py::none())
        .def(
            "get",
            [](st::PostgreSQLWrapper &w, py::object ids, py::object where, py::object include) {
                st::GetArgs args = get_args(ids, where);
                common::Value out = without_gil([&] { return w.get(args); });
                return record(out);
            },
            py::arg("ids") = py::none(), py::arg("where") = py::none(), py::arg("include") = py::none())
        .def(
            "delete",
            [](st::PostgreSQLWrapper &w, py::object ids, py::object where) {
                st::GetArgs args = get_args(ids, where);
                return without_gil([&] { return w.delete_rows(args); });
            },
            py::arg("ids") = py::none(), py::arg("where") = py::none())
        .def(
            "query",
            [](st::PostgreSQLWrapper &w, py::object query_embeddings, py::object n_results, py::object where,
               py::object include_image_search, py::object image_query_embedding, py::object filters) {
                st::QueryArgs args;
                args.vector_error = capture_error([&] {
                    py::object vec = query_embeddings;
                    if (PyList_Check(vec.ptr()) && py::len(vec) > 0) vec = vec.cast<py::list>()[0];
                    args.query_vector = to_vector(vec);
                });
                args.n_results = to_param(n_results);
                if (PyLong_Check(n_results.ptr()) && !PyBool_Check(n_results.ptr())) {
                    int overflow = 0;
                    long long n = PyLong_AsLongLongAndOverflow(n_results.ptr(), &overflow);
                    if (!overflow) args.n_results_int = n;
                }
                auto where_error = capture_error([&] { args.where = store_filter(where); });
                if (where_error) {
                    args.where.given = true;
                    args.where.error = where_error;
                }
                bool image_given =
                    !image_query_embedding.is_none() &&
                    (PySequence_Check(image_query_embedding.ptr()) ? PySequence_Size(image_query_embedding.ptr()) > 0
                                                                   : truthy(image_query_embedding));
                if (PyErr_Occurred()) throw py::error_already_set();
                args.image_mode = truthy(include_image_search) && image_given;
                if (args.image_mode) args.image_vector = to_param(image_query_embedding);
                args.filters = date_range(filters);
                common::Value out = without_gil([&] { return w.query(args); });
                return record(out);
            },
            py::arg("query_embeddings"), py::arg("n_results") = 5, py::arg("where") = py::none(),
            py::arg("include_image_search") = false, py::arg("image_query_embedding") = py::none(),
            py::arg("filters") = py::none());

    m.def(
        "get_global_postgresql",
        [](py::object db_pool) {
            PoolPtr pool = as_pool(db_pool, "db_pool");
            st::WrapperPtr w = without_gil([&] { return st::get_global_postgresql(pool); });
            py::object obj = wrapper_object(w);
            return py::make_tuple(obj, obj);
        },
        py::arg("db_pool") = py::none());
    m.def(
        "init_postgresql",
        [](py::object force_init) {
            bool force = false;
            auto err = capture_error([&] { force = truthy(force_init); });
            st::WrapperPtr w = without_gil([&] { return st::init_postgresql(force, err); });
            py::object obj = wrapper_object(w);
            return py::make_tuple(obj, obj);
        },
        py::arg("force_init") = false);

    // Module slots read live: the globals the pool and store code fills later.
    py::object previous = py::hasattr(m, "__getattr__") ? py::object(m.attr("__getattr__")) : py::object();
    m.attr("__getattr__") = py::cpp_function(
        [previous](py::str name) -> py::object {
            std::string n = name;
            if (n == "_db_pool_manager") return st::db_pool_manager_if_created() ? manager_object() : py::none();
            if (n == "_global_db_pool") return py::cast(st::global_db_pool());
            if (n == "_global_pg_wrapper") return wrapper_object(st::global_pg_wrapper());
            if (previous) return previous(name);
            throw py::attribute_error("module 'plugins.rag.docmill' has no attribute '" + n + "'");
        },
        py::name("__getattr__"));
}

DOCMILL_BINDING(100, register_store);

}  // namespace docmill::bind
