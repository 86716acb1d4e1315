// Bindings of the PostgreSQL client (connections, cursors, the keyed pool), the
// pool manager and shared-pool functions, and the vector store. Python values
// are turned into statement parameters here, with the GIL held; every database
// step then runs with the GIL released.
#include <atomic>

#include "common/pg/cursor.hpp"
#include "common/pg/errors.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/interop.hpp"
#include "common/py/pg_value.hpp"
#include "common/py/pybind.hpp"
#include "common/py/singleton.hpp"
#include "common/py/translator.hpp"
#include "common/py/value.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/module/host_store.hpp"
#include "plugins/rag/docmill/module/registry.hpp"
#include "plugins/rag/docmill/settings/db_config.hpp"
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
using common::py_pg::to_param;
using common::py_util::import_cached;
using common::py_util::is_interrupt;
using common::py_util::read_float_vector;
using common::py_util::truthy;
using common::py_util::type_name;
using common::py_util::without_gil;
using ConnPtr = std::shared_ptr<pg::Connection>;
using PoolPtr = std::shared_ptr<pg::KeyedPool>;

// Python's str() of an error value; the exception's own text when that fails.
std::string error_text(const py::error_already_set &e) {
    // str() on an exception can run Python code that itself raises. The catch-all keeps that
    // second error from replacing the one being reported.
    try {
        return common::py_util::str_of(e.value());
    } catch (...) {
        return e.what();
    }
}

// PyObject_HasAttrString clears an error raised during the lookup, so an attribute whose getter
// fails counts as absent.
bool has_attr(py::handle obj, const char *name) { return PyObject_HasAttrString(obj.ptr(), name) == 1; }

// Runs `fn`, turning an ordinary Python error into its text (for the store's
// deferred failures); interruptions pass.
template <class F>
std::optional<std::string> capture_error(F &&fn) {
    // The handlers run from specific to general, as both pybind11 exception types also derive from
    // std::exception. Were the general handler first, interrupts would be turned into text instead
    // of passing on.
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

// Sorts a filter value into one of three shapes: a dict with "$in" becomes a list of parameters, a
// string becomes text, and the rest becomes a single parameter. With {"$in": ["a", "b"]}, in_items
// receives two parameters.
st::FilterValue filter_value(py::handle v) {
    st::FilterValue f;
    if (PyDict_Check(v.ptr()) && v.cast<py::dict>().contains("$in")) {
        f.kind = st::FilterValue::Kind::IN_LIST;
        // The dict itself has no use as a single parameter, so param holds a marker with its type
        // name while the usable values go to in_items.
        f.param = pg::Unadaptable{type_name(v)};
        py::object items = v.cast<py::dict>()["$in"];
        // A value that cannot be iterated or converted is recorded in in_error rather than thrown.
        // Items converted before the failing one stay in in_items, so in_error has to be looked at
        // before the list is used.
        f.in_error = capture_error([&] {
            for (py::handle item : items) f.in_items.push_back(to_param(item));
        });
    } else if (PyUnicode_Check(v.ptr())) {
        f.kind = st::FilterValue::Kind::TEXT;
        // The text is kept twice, raw for the store's own logic and as a ready statement
        // parameter.
        f.text = common::py_util::utf8_of(v);
        f.param = pg::Text(f.text);
    } else {
        f.kind = st::FilterValue::Kind::OTHER;
        // This conversion is not captured, so its error leaves filter_value. query_args catches it
        // and stores it, while get_args lets it travel on to the Python caller.
        f.param = to_param(v);
    }
    return f;
}

st::StoreFilter store_filter(py::handle where) {
    st::StoreFilter f;
    // None and an empty dict both mean "no filter" and leave given false.
    if (where.is_none() || !truthy(where)) return f;
    f.given = true;
    if (!PyDict_Check(where.ptr())) {
        // A wrong type is carried as data instead of thrown: where=[1] yields given = true and the
        // error "where must be a dict, not list".
        f.error = "where must be a dict, not " + type_name(where);
        return f;
    }
    py::dict d = py::reinterpret_borrow<py::dict>(where);
    // These three keys are the ones read. A dict holding just other keys still returns with given
    // true and no field set.
    if (d.contains("user_id")) f.user_id = filter_value(d["user_id"]);
    if (d.contains("source")) f.source = filter_value(d["source"]);
    if (d.contains("modification_date")) f.modification_date = filter_value(d["modification_date"]);
    return f;
}

st::DateRange date_range(py::handle filters) {
    st::DateRange r;
    if (filters.is_none() || !truthy(filters)) return r;
    r.given = true;
    // Unlike store_filter, a non-dict value records no error here: the range counts as given but
    // has neither bound.
    if (!PyDict_Check(filters.ptr())) return r;
    py::dict d = py::reinterpret_borrow<py::dict>(filters);
    for (const char *key : {"date_from", "date_to"}) {
        if (!d.contains(key)) continue;
        py::object v = d[key];
        // A None or empty bound is skipped, so a range may be open on one side. With "date_to" set
        // to "", just date_from is filled in.
        if (v.is_none() || !truthy(v)) continue;
        (std::string(key) == "date_from" ? r.date_from : r.date_to) = to_param(v);
    }
    return r;
}

st::GetArgs get_args(py::handle ids, py::handle where) {
    st::GetArgs a;
    // Non-empty ids take precedence and where is then not even read. An empty ids list counts as
    // not given and falls through to where.
    if (!ids.is_none() && truthy(ids))
        a.ids = to_param(ids);
    else
        a.where = store_filter(where);
    return a;
}

std::optional<pg::Param> dict_param(const py::dict &d, const char *key) {
    // nullopt says the key is missing; a key that is present with None still goes through
    // to_param.
    if (!d.contains(key)) return std::nullopt;
    return to_param(d[key]);
}

// Converts one row for add(). Ordinary errors end up in item.error, so one bad row does not stop
// the caller's walk, and fields converted before the failure keep their values.
st::AddItem add_item(py::handle id, py::handle document, py::handle metadata, py::handle embedding,
                     py::handle image_embedding) {
    st::AddItem item;
    item.error = capture_error([&] {
        if (!PyDict_Check(metadata.ptr())) throw py::type_error("metadata must be a dict, not " + type_name(metadata));
        py::dict meta = py::reinterpret_borrow<py::dict>(metadata);
        item.id = to_param(id);
        item.document = to_param(document);
        // The full metadata is kept as one Value, and the fields the store needs separately are
        // pulled out again below as single parameters.
        item.metadata = common::py_value::to_value(meta);
        item.filename = dict_param(meta, "filename");
        item.source = dict_param(meta, "source");
        item.full_path = dict_param(meta, "full_path");
        item.chunk_index = dict_param(meta, "chunk_index");
        item.user_id = dict_param(meta, "user_id");
        if (meta.contains("modification_date")) {
            py::object v = meta["modification_date"];
            using K = st::AddItem::DateKind;
            // In Python bool is a subclass of int, so True would also pass PyLong_Check. Here it
            // becomes NUMBER_INT with 1, and False becomes 0.
            if (PyBool_Check(v.ptr())) {
                item.date_kind = K::NUMBER_INT;
                item.date_int = v.ptr() == Py_True ? 1 : 0;
            } else if (PyLong_Check(v.ptr())) {
                item.date_kind = K::NUMBER_INT;
                // An int outside the 64-bit range makes the cast throw, which the surrounding
                // capture_error turns into this item's error.
                item.date_int = v.cast<int64_t>();
            } else if (PyFloat_Check(v.ptr())) {
                item.date_kind = K::NUMBER_FLOAT;
                item.date_float = v.cast<double>();
            } else if (PyUnicode_Check(v.ptr()) && common::text::isdigit(common::py_util::utf8_of(v))) {
                // A string of digits such as "1700000000" is kept as text under its own kind,
                // apart from real numbers. A string such as "12a" falls to OTHER and is passed on
                // as an ordinary parameter.
                item.date_kind = K::DIGITS;
                item.date_digits = common::py_util::utf8_of(v);
            } else {
                item.date_kind = K::OTHER;
                item.date_other = to_param(v);
            }
        }
        // The vectors are read last, so with an unusable embedding the id, document and metadata
        // fields are already filled in next to the error.
        item.embedding = read_float_vector(embedding);
        // add_items passes a null handle for a row without an image, so that test must precede the
        // Python calls. None and an empty vector also count as no image.
        if (image_embedding && !image_embedding.is_none() && py::len(image_embedding) > 0)
            item.image_embedding = read_float_vector(image_embedding);
    });
    return item;
}

// ---- the one manager and the one store as Python objects ----

py::object &manager_class() {
    // Set once at load, read under the GIL: a constant-initialised pointer, no static guard.
    static py::object *cls = nullptr;
    // The object is not deleted, so its reference is not dropped by static destruction after the
    // interpreter has shut down.
    if (!cls) cls = new py::object();
    return *cls;
}

// Gets the Python manager by calling its class. register_pool_manager must have stored the class
// first, since until then the reference is empty and cannot be called.
py::object manager_object() { return manager_class()(); }

std::shared_ptr<st::DBPoolManager> manager_for_python() {
    return without_gil([] { return st::construct_db_pool_manager(); });
}

ConnPtr as_connection(py::handle obj) {
    // A foreign object gives nullptr instead of an error, and each caller decides what that means:
    // ignore it, close it, or read it as a serial number.
    if (py::isinstance<pg::Connection>(obj)) return obj.cast<ConnPtr>();
    return nullptr;
}

PoolPtr as_pool(py::handle obj, const char *param) {
    // None is a valid "no pool" and becomes a null pointer; any other object that is not a
    // ConnectionPool is a TypeError naming the parameter.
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
        // An object without a close attribute is just logged above and left alone. Otherwise the
        // time spent in close() is logged in seconds with three decimals, such as 0.012s.
        if (has_attr(conn, "close")) {
            double t1 = common::py_util::import_cached("time").attr("time")().cast<double>();
            conn.attr("close")();
            double t2 = common::py_util::import_cached("time").attr("time")().cast<double>();
            logger().info("🔧 최종 폴백으로 연결 직접 닫기: " + common::text::format_fixed(t2 - t1, 3) + "s");
        }
    } catch (py::error_already_set &e) {
        // An ordinary failure of close() is logged and swallowed, so handing back a foreign
        // connection does not fail the caller, but an interrupt is rethrown.
        if (is_interrupt(e)) throw;
        logger().info("❌ 연결 닫기도 실패: " + error_text(e));
    }
}

// Holds no data of its own. The methods bound to it read st::connection_tracking() at each call,
// so any instance shows the current state.
class TrackingView {};

// Counting starts at 1 because putconn passes 0 when no key is given, which keeps generated keys
// apart from that value. It is atomic, so two threads cannot draw the same number.
std::atomic<uint64_t> g_auto_key{1};

// ---- cursor ----

using CursorPtr = std::shared_ptr<pg::Cursor>;

void cursor_execute(pg::Cursor &c, py::object query, py::object vars) {
    // A closed cursor is reported before the arguments are looked at, so that error wins over a
    // bad query type.
    c.check_open();
    if (!PyUnicode_Check(query.ptr())) throw py::type_error("query must be str, not " + type_name(query));
    std::string sql = common::py_util::text_of(query);
    std::optional<std::vector<pg::Param>> params;
    // None leaves params unset, while other values, even an empty tuple, set it. The execute call
    // can thus tell "no parameters" from "an empty list of them".
    if (!vars.is_none()) params = common::py_pg::params_of(vars);
    // SQL text and parameters are C++ values by now, which is what allows the statement to run
    // without the GIL.
    without_gil([&] { c.execute(sql, params); });
}

py::list rows_of(const pg::Cursor &c, const std::vector<size_t> &indices) {
    py::list out;
    // Rows become Python objects here, one by one from the stored result, and their form follows
    // the cursor's dict_rows setting.
    for (size_t r : indices) out.append(common::py_pg::row_to_python(*c.result(), r, c.dict_rows()));
    return out;
}

py::object fetchone(pg::Cursor &c) {
    // fetch_index yields the position of the next row, or nothing at the end of the result, which
    // becomes None. __next__ relies on that None to stop.
    auto r = c.fetch_index();
    if (!r) return py::none();
    return common::py_pg::row_to_python(*c.result(), *r, c.dict_rows());
}

// Cursor: the DB-API cursor over one connection.
void register_cursor(py::module_ &m) {
    py::class_<pg::Cursor, CursorPtr>(m, "Cursor")
        .def("execute", &cursor_execute, py::arg("query"), py::arg("vars") = py::none())
        .def(
            "executemany",
            [](pg::Cursor &c, py::object query, py::object seq) {
                // Each parameter set runs as its own statement. If one fails, the loop ends there
                // and the later sets are not sent; nothing here undoes the earlier ones.
                for (py::handle vars : seq) cursor_execute(c, query, py::reinterpret_borrow<py::object>(vars));
            },
            py::arg("query"), py::arg("vars_list"))
        .def("fetchone", &fetchone)
        .def(
            "fetchmany",
            [](pg::Cursor &c, py::object size) {
                // Without a size, the cursor's arraysize at the moment of the call is used, so a
                // change made from Python applies to the next fetchmany().
                return rows_of(c, c.fetch_count(size.is_none() ? c.arraysize : size.cast<int64_t>()));
            },
            py::arg("size") = py::none())
        .def("fetchall", [](pg::Cursor &c) { return rows_of(c, c.fetch_rest()); })
        .def("close", &pg::Cursor::close)
        .def_property_readonly("closed", &pg::Cursor::closed)
        .def_property_readonly("rowcount", &pg::Cursor::rowcount)
        .def_property_readonly("description",
                               [](const pg::Cursor &c) -> py::object {
                                   // There is no result to describe before a statement has
                                   // produced one, and DB-API callers expect None in that case.
                                   if (!c.result()) return py::none();
                                   return common::py_pg::description_of(*c.result());
                               })
        .def_property_readonly("connection", &pg::Cursor::connection)
        .def_readwrite("arraysize", &pg::Cursor::arraysize)
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__",
             [](pg::Cursor &c) {
                 py::object r = fetchone(c);
                 // Turns fetchone's None into the end of the Python loop. Iteration and the fetch
                 // methods share one position, so a loop continues after rows already fetched.
                 if (r.is_none()) throw py::stop_iteration();
                 return r;
             })
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](pg::Cursor &c, py::args) {
            // Leaving the with block closes the cursor but does not commit or roll back. Returning
            // false lets an exception from the block continue.
            c.close();
            return false;
        });
}

// Connection: a client connection, statements run without the GIL.
void register_connection(py::module_ &m) {
    py::class_<pg::Connection, std::shared_ptr<pg::Connection>>(m, "Connection")
        .def(
            "cursor",
            [](ConnPtr self, bool dict_rows) {
                // closed() is a number, not a flag, and 0 means open. The check comes first so
                // that no cursor is made on a closed connection.
                if (self->closed() != 0) throw common::InterfaceError("connection already closed");
                return std::make_shared<pg::Cursor>(std::move(self), dict_rows);
            },
            py::arg("dict_rows") = false, "A cursor; with dict_rows its rows are dicts keyed by column name.")
        .def("commit", [](pg::Connection &c) { without_gil([&] { c.commit(); }); })
        .def("rollback", [](pg::Connection &c) { without_gil([&] { c.rollback(); }); })
        .def("close", [](pg::Connection &c) { without_gil([&] { c.close(); }); })
        .def_property_readonly("closed", &pg::Connection::closed)
        // The setter waits for another thread's statement on this connection.
        .def_property("autocommit", &pg::Connection::autocommit,
                      py::cpp_function(&pg::Connection::set_autocommit, py::call_guard<py::gil_scoped_release>()))
        .def_property_readonly("serial", &pg::Connection::serial, "Identity of the connection; never reused.")
        .def("__repr__", [](const pg::Connection &c) {
            // closed is printed as its number, so an open connection with serial 7 shows as
            // <Connection serial=7 closed=0>.
            return "<Connection serial=" + std::to_string(c.serial()) + " closed=" + std::to_string(c.closed()) + ">";
        });
}

// ConnectionPool: the threaded pool, connections keyed by the caller.
void register_connection_pool(py::module_ &m) {
    py::class_<pg::KeyedPool, std::shared_ptr<pg::KeyedPool>>(m, "ConnectionPool")
        .def(py::init([](int64_t minconn, int64_t maxconn, py::kwargs kwargs) -> PoolPtr {
                 pg::ConnParams params;
                 // Every extra keyword argument becomes a name and text pair through str(), so
                 // port=5432 is passed as "port" and "5432".
                 for (auto [k, v] : kwargs) params.emplace_back(py::str(k), py::str(v));
                 // The object made is a ThreadedPool held through the KeyedPool base, which is why
                 // the properties below need a dynamic_cast to reach its limits.
                 return without_gil([&] { return std::make_shared<pg::ThreadedPool>(minconn, maxconn, params); });
             }),
             py::arg("minconn"), py::arg("maxconn"))
        .def(
            "getconn",
            [](pg::KeyedPool &pool, py::object key) {
                // A call without a key draws a fresh number, so two such calls in the same thread
                // take connections under different keys instead of sharing one.
                uint64_t k = key.is_none() ? g_auto_key.fetch_add(1) : key.cast<uint64_t>();
                // The key is already a plain integer, so the pool can be asked without the GIL and
                // other Python threads keep running meanwhile.
                return without_gil([&] { return pool.take(k); });
            },
            py::arg("key") = py::none())
        .def(
            "putconn",
            [](pg::KeyedPool &pool, ConnPtr conn, py::object key, bool close) {
                // The number drawn by getconn() is not handed to the caller, so a return without a
                // key passes 0. After getconn() took key 1, putconn(conn) gives the connection
                // back with 0.
                uint64_t k = key.is_none() ? 0 : key.cast<uint64_t>();
                without_gil([&] { pool.give_back(conn, k, close); });
            },
            py::arg("conn"), py::arg("key") = py::none(), py::arg("close") = false)
        .def("closeall", [](pg::KeyedPool &pool) { without_gil([&] { pool.close_all(); }); })
        .def_property_readonly("closed",
                               [](pg::KeyedPool &pool) {
                                   auto *t = dynamic_cast<pg::ThreadedPool *>(&pool);
                                   // A pool of another kind has no such state to ask for and is
                                   // reported as open; minconn and maxconn answer None in the same
                                   // case.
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
}

// DBPoolManager, the one pool manager of the process, and its module functions.
void register_pool_manager(py::module_ &m) {
    // dynamic_attr gives the manager an instance dict, so Python code can set further attributes
    // on it.
    py::class_<st::DBPoolManager, std::shared_ptr<st::DBPoolManager>> mgr(m, "DBPoolManager", py::dynamic_attr());
    mgr.def(py::init(&manager_for_python));
    // Construction and the singleton hook use the same factory, so calling the class from Python
    // and manager_object() go the same way.
    common::py_util::make_singleton(mgr, &manager_for_python);
    // Stored during registration because manager_object() calls this class later, from
    // get_db_pool_manager and from the module's __getattr__.
    manager_class() = mgr;
    mgr.def("get_pool_config",
            [](st::DBPoolManager &self) {
                // The sizing is computed without the GIL, and the dict is built after the lambda
                // has returned and the GIL is back.
                st::PoolSizing s = without_gil([&] { return self.get_pool_config(); });
                py::dict d;
                d["min_conn"] = s.min_conn;
                d["max_conn"] = s.max_conn;
                return d;
            })
        .def(
            "get_or_create_pool",
            [](st::DBPoolManager &self, py::object pool_name) {
                // The name is checked and copied into a C++ string first, as the Python object
                // must not be touched while the GIL is released.
                const std::string name = common::py_util::read_str(pool_name, "pool_name");
                return without_gil([&] { return self.get_or_create_pool(name); });
            },
            py::arg("pool_name") = "default")
        .def(
            "get_connection",
            [](st::DBPoolManager &self, py::object pool_name) {
                const std::string name = common::py_util::read_str(pool_name, "pool_name");
                return without_gil([&] { return self.get_connection(name); });
            },
            py::arg("pool_name") = "default", "연결 획득 - 스레드 ID를 키로 사용")
        .def(
            "return_connection",
            [](st::DBPoolManager &self, py::object conn, py::object pool_name) {
                const std::string name = common::py_util::read_str(pool_name, "pool_name");
                ConnPtr c = as_connection(conn);
                // A foreign object is ignored here without a log line or a close, unlike in
                // return_pool_connection. The pool name has been checked by then, so a bad name is
                // an error in either case.
                if (!c) return;
                without_gil([&] { self.return_connection(c, name); });
            },
            py::arg("conn"), py::arg("pool_name") = "default", "연결 반환 - 스레드 ID를 키로 사용")
        .def(
            "recreate_pool",
            [](st::DBPoolManager &self, py::object pool_name) {
                const std::string name = common::py_util::read_str(pool_name, "pool_name");
                without_gil([&] { self.recreate_pool(name); });
            },
            py::arg("pool_name") = "default")
        .def("close_all_pools", [](st::DBPoolManager &self) { without_gil([&] { self.close_all_pools(); }); })
        .def_property_readonly("pools",
                               [](st::DBPoolManager &self) {
                                   py::dict d;
                                   // A new dict is built on each read. Adding or removing entries
                                   // from Python does not change the manager, though the pools in
                                   // it are the live ones.
                                   for (const auto &[name, pool] : self.pools()) d[py::str(name)] = pool;
                                   return d;
                               })
        .def_property_readonly("config", [](st::DBPoolManager &self) -> py::object {
            auto cfg = self.config();
            // Raising AttributeError makes hasattr(manager, "config") false as long as no
            // configuration is present, as with an ordinary attribute not yet set.
            if (!cfg) throw py::attribute_error("'DBPoolManager' object has no attribute 'config'");
            return record(*cfg);
        });

    m.def("get_db_pool_manager", [] {
        // The manager is fetched on the C++ side first, without the GIL, and its return value is
        // dropped. The object Python receives comes from manager_object().
        without_gil([] { return st::get_db_pool_manager(); });
        return manager_object();
    });
    m.def("init_global_db_pool", [] { return without_gil([] { return st::init_global_db_pool(); }); });
}

// The shared pool's module functions and the connection-tracking view.
void register_shared_pool(py::module_ &m) {
    m.def(
        "get_pool_connection", [] { return without_gil([] { return st::get_pool_connection(); }); },
        "Connection pool에서 연결을 가져오기 - 중앙 관리자 사용");
    m.def(
        "return_pool_connection",
        [](py::object conn) {
            if (conn.is_none()) return;
            ConnPtr c = as_connection(conn);
            if (!c) {
                // This path calls the object's own Python close(), so it runs with the GIL held,
                // unlike the return to the pool below.
                return_foreign_connection(conn);
                return;
            }
            without_gil([&] { st::return_pool_connection(c); });
        },
        py::arg("conn"), "Connection을 pool로 반환 - 중앙 관리자 사용");

    // No constructor is bound, so Python cannot create a view itself and uses the instance stored
    // on the module below.
    py::class_<TrackingView>(
        m, "ConnectionTracking",
        "Live view of the connection bookkeeping: serial number -> pooled (True) or direct (False).")
        .def("__len__", [](const TrackingView &) { return st::connection_tracking().size(); })
        .def("__contains__",
             [](const TrackingView &, py::object key) {
                 // The key may be a Connection or a serial number. A connection with serial 7 and
                 // the integer 7 find the same entry.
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
                // The test asks whether an entry exists, not whether it is true. A direct
                // connection therefore returns False, and the fallback is used just for an unknown
                // serial.
                return v ? py::object(py::bool_(*v)) : fallback;
            },
            py::arg("key"), py::arg("default") = py::none())
        .def("items",
             [](const TrackingView &) {
                 py::list out;
                 // The list is filled from a snapshot, so it does not follow later changes, and a
                 // caller can return connections while looping over it.
                 for (const auto &[k, v] : st::connection_tracking().snapshot()) out.append(py::make_tuple(k, v));
                 return out;
             })
        .def("__repr__", [](const TrackingView &) {
            std::string s = "{";
            bool first = true;
            // Written in the style of a Python dict, for example {3: True, 5: False}, or {} when
            // nothing is tracked.
            for (const auto &[k, v] : st::connection_tracking().snapshot()) {
                s += (first ? "" : ", ") + std::to_string(k) + ": " + (v ? "True" : "False");
                first = false;
            }
            return s + "}";
        });
    // The view stays valid while connections come and go because it holds no copy, so it is set
    // once and not refreshed.
    m.attr("_connection_tracking") = py::cast(TrackingView{});
}

// ---- the vector store's calls ----

// The add() arguments walked in step, to the shortest; an error while walking
// them ends the list as a failed item, so the rows read before it still count.
std::vector<st::AddItem> add_items(py::object ids, py::object documents, py::object metadatas, py::object embeddings,
                                   py::object image_embeddings) {
    std::vector<st::AddItem> items;
    // Covers just the walk itself, such as an argument that cannot be iterated or a generator that
    // raises. Errors in a row's values are already kept in that row's item by add_item.
    auto walk_error = capture_error([&] {
        // Images count only when given as a non-empty list. Any other type is treated as no
        // images, and all rows go in without one.
        bool images = PyList_Check(image_embeddings.ptr()) && py::len(image_embeddings) > 0;
        size_t image_count = images ? py::len(image_embeddings) : 0;
        py::iterator it_ids = py::iter(ids), it_docs = py::iter(documents), it_meta = py::iter(metadatas),
                     it_emb = py::iter(embeddings);
        for (size_t i = 0;; ++i) {
            // Ends at the first exhausted input: three ids with two documents give two items and
            // no error.
            if (it_ids == py::iterator::sentinel() || it_docs == py::iterator::sentinel() ||
                it_meta == py::iterator::sentinel() || it_emb == py::iterator::sentinel())
                break;
            // Images are matched by position and do not limit the row count. With one image for
            // three rows, the second and third get a null handle, which add_item reads as no
            // image.
            py::handle image = i < image_count ? py::handle(image_embeddings.cast<py::list>()[i]) : py::handle();
            items.push_back(add_item(*it_ids, *it_docs, *it_meta, *it_emb, image));
            ++it_ids;
            ++it_docs;
            ++it_meta;
            ++it_emb;
        }
    });
    if (walk_error) {
        // The error travels as one extra item at the end, behind the rows that were read. Since it
        // is part of the list, the store meets it after the earlier rows.
        st::AddItem failed;
        failed.error = walk_error;
        items.push_back(std::move(failed));
    }
    return items;
}

// query()'s arguments; a value the store cannot use is carried as its error.
st::QueryArgs query_args(py::object query_embeddings, py::object n_results, py::object where,
                         py::object include_image_search, py::object image_query_embedding, py::object filters) {
    st::QueryArgs args;
    args.vector_error = capture_error([&] {
        py::object vec = query_embeddings;
        // A non-empty list is taken as a list of vectors and just its first entry is used: [[0.1,
        // 0.2], [0.3, 0.4]] searches with [0.1, 0.2]. Other values are read as the vector itself.
        if (PyList_Check(vec.ptr()) && py::len(vec) > 0) vec = vec.cast<py::list>()[0];
        args.query_vector = read_float_vector(vec);
    });
    args.n_results = to_param(n_results);
    // bool passes PyLong_Check, so it is excluded by hand. n_results_int is filled only for a true
    // int, while n_results above holds the value in any case.
    if (PyLong_Check(n_results.ptr()) && !PyBool_Check(n_results.ptr())) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(n_results.ptr(), &overflow);
        // An int too large for long long leaves n_results_int unset instead of raising; the
        // parameter form still carries the number.
        if (!overflow) args.n_results_int = n;
    }
    auto where_error = capture_error([&] { args.where = store_filter(where); });
    if (where_error) {
        // When store_filter throws, the assignment to args.where has not happened and given is
        // still false. It is set here so that the failed filter does not look like no filter at
        // all.
        args.where.given = true;
        args.where.error = where_error;
    }
    // A sequence is judged by its length and not by its truth value, because array types may
    // refuse a truth test when they hold several elements.
    bool image_given = !image_query_embedding.is_none() &&
                       (PySequence_Check(image_query_embedding.ptr()) ? PySequence_Size(image_query_embedding.ptr()) > 0
                                                                      : truthy(image_query_embedding));
    // PySequence_Size reports failure as -1 with a Python error pending. The comparison above
    // reads -1 as "not given", so the pending error has to be raised here before more Python calls
    // are made.
    if (PyErr_Occurred()) throw py::error_already_set();
    // Image search needs both the flag and a usable image vector; if either is missing the query
    // goes on without it and image_vector stays unset.
    args.image_mode = truthy(include_image_search) && image_given;
    if (args.image_mode) args.image_vector = to_param(image_query_embedding);
    // Not captured like the vector and where, so a date bound that cannot be converted raises to
    // the Python caller at once.
    args.filters = date_range(filters);
    return args;
}

using Store = st::PostgreSQLWrapper;

std::shared_ptr<Store> store_new(py::object db_pool) {
    // The type check needs the GIL and comes first, so a wrong db_pool raises before a store is
    // made. None passes a null pool on to the store.
    PoolPtr pool = as_pool(db_pool, "db_pool");
    return without_gil([&] { return std::make_shared<Store>(pool); });
}

void store_return_connection(Store &w, py::object conn) {
    if (conn.is_none()) return;
    ConnPtr c = as_connection(conn);
    if (!c) {
        // No closed indicator: counts as closed.
        if (w.db_pool()) logger().info("⚠️ 이미 닫힌 연결은 풀에 반환하지 않음 (PostgreSQLWrapper)");
        return;
    }
    // Reached just for connections of this client; None and foreign objects have left above.
    without_gil([&] { w.return_connection(c); });
}

bool store_add(Store &w, py::object ids, py::object documents, py::object metadatas, py::object embeddings,
               py::object image_embeddings) {
    // All rows are converted before the store is called, so the whole batch exists as C++ data and
    // no Python iterator is read during the database work.
    std::vector<st::AddItem> items = add_items(ids, documents, metadatas, embeddings, image_embeddings);
    return without_gil([&] { return w.add(items); });
}

py::dict store_get(Store &w, py::object ids, py::object where, py::object /*include*/) {
    // A filter value that cannot be converted raises here, before the store is touched. A where of
    // the wrong type is not raised but travels inside args. store_delete builds its arguments the
    // same way.
    st::GetArgs args = get_args(ids, where);
    return record(without_gil([&] { return w.get(args); }));
}

int64_t store_delete(Store &w, py::object ids, py::object where) {
    st::GetArgs args = get_args(ids, where);
    return without_gil([&] { return w.delete_rows(args); });
}

py::dict store_query(Store &w, py::object query_embeddings, py::object n_results, py::object where,
                     py::object include_image_search, py::object image_query_embedding, py::object filters) {
    st::QueryArgs args =
        query_args(query_embeddings, n_results, where, include_image_search, image_query_embedding, filters);
    // record() creates Python objects, so it stands outside the lambda and runs once the GIL is
    // held again.
    return record(without_gil([&] { return w.query(args); }));
}

py::tuple global_store(py::object db_pool) {
    PoolPtr pool = as_pool(db_pool, "db_pool");
    py::object obj = store_wrapper_object(without_gil([&] { return st::get_global_postgresql(pool); }));
    // Both entries are the same object, so a caller that unpacks two names gets one store under
    // both; init_store answers in the same form.
    return py::make_tuple(obj, obj);
}

py::tuple init_store(py::object force_init) {
    bool force = false;
    // The truth test of force_init can raise. The error text is handed to init_postgresql instead
    // of being thrown, and force is still false in that case.
    auto err = capture_error([&] { force = truthy(force_init); });
    py::object obj = store_wrapper_object(without_gil([&] { return st::init_postgresql(force, err); }));
    return py::make_tuple(obj, obj);
}

// PostgreSQLWrapper, the vector store, and the module functions that make it.
void register_vector_store(py::module_ &m) {
    const py::none none;
    // dynamic_attr lets Python code set its own attributes on a store instance.
    py::class_<Store, std::shared_ptr<Store>>(m, "PostgreSQLWrapper", py::dynamic_attr())
        .def(py::init(&store_new), py::arg("db_pool") = none)
        .def_property_readonly("db_config", [](const Store &w) { return record(w.db_config()); })
        .def_property_readonly("db_pool", &Store::db_pool)
        .def("get_connection", [](Store &w) { return without_gil([&] { return w.get_connection(); }); })
        .def("return_connection", &store_return_connection, py::arg("conn"))
        .def("add", &store_add, py::arg("ids"), py::arg("documents"), py::arg("metadatas"), py::arg("embeddings"),
             py::arg("image_embeddings") = none)
        .def("get", &store_get, py::arg("ids") = none, py::arg("where") = none, py::arg("include") = none)
        .def("delete", &store_delete, py::arg("ids") = none, py::arg("where") = none)
        .def("query", &store_query, py::arg("query_embeddings"), py::arg("n_results") = 5, py::arg("where") = none,
             py::arg("include_image_search") = false, py::arg("image_query_embedding") = none,
             py::arg("filters") = none);
    m.def("get_global_postgresql", &global_store, py::arg("db_pool") = none);
    m.def("init_postgresql", &init_store, py::arg("force_init") = false);
    record_own_store_functions(m);
    // Fetches the class back from the module, so it must come after PostgreSQLWrapper has been
    // registered with its methods.
    record_own_store_methods(m.attr("PostgreSQLWrapper"));
}

// Module slots read live: the globals the pool and store code fills later.
void register_store_slots(py::module_ &m) {
    // An existing module __getattr__ is kept and asked for names not handled here, so replacing
    // the hook does not cut off what it served.
    py::object previous = py::hasattr(m, "__getattr__") ? py::object(m.attr("__getattr__")) : py::object();
    // Python calls a module's __getattr__ just when the normal lookup fails. The three names below
    // must therefore not be set as real attributes, or their values would stay fixed at what was
    // set.
    m.attr("__getattr__") = py::cpp_function(
        [previous](py::str name) -> py::object {
            std::string n = name;
            // Looking at the slot must not create the manager, so its existence is tested first
            // and None is returned until something else has made it.
            if (n == "_db_pool_manager") return st::db_pool_manager_if_created() ? manager_object() : py::none();
            if (n == "_global_db_pool") return py::cast(st::global_db_pool());
            if (n == "_global_pg_wrapper") return store_wrapper_object(st::global_pg_wrapper());
            if (previous) return previous(name);
            // The error has to be AttributeError, as hasattr() and getattr() with a default depend
            // on that type for unknown names.
            throw py::attribute_error("module 'plugins.rag.docmill' has no attribute '" + n + "'");
        },
        py::name("__getattr__"));
}

}  // namespace

void register_store(py::module_ &m) {
    // Connects the store code to values held on the Python side; it is set here during
    // registration, ahead of the functions that can lead to a database call.
    st::set_host_lookup([](const std::string &name) { return host_get_var(name); });
    common::pg::set_wait_limits_source(docmill::db_wait_limits);

    common::py_util::add_database_errors(m, "plugins.rag.docmill");

    common::py_pg::register_json_adapter(m);

    // pybind11 writes a function's signature text when it is defined, and shows the C++ name for a
    // class not registered yet. The order of these calls thus affects the help text.
    register_cursor(m);
    register_connection(m);
    register_connection_pool(m);
    register_pool_manager(m);
    register_shared_pool(m);
    register_vector_store(m);
    // Comes after the other steps so that a __getattr__ they may have installed is found as the
    // previous one and chained, not overwritten.
    register_store_slots(m);
}

DOCMILL_BINDING(100, register_store);

}  // namespace docmill::bind
