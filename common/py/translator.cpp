/*
 * Turns a C++ exception caught at the binding edge into a pending Python error. translate()
 * rethrows the pointer it is given and the first matching catch clause sets Python's error
 * indicator; an exception without a clause leaves as a C++ exception, on which pybind11 tries its
 * next translator. raise_translated() runs the same mapping by hand and throws the result. The
 * database clauses rethrow until add_database_errors() has filled g_database. Callers must hold
 * the GIL.
 */
#include "common/py/translator.hpp"

#include "common/codecs.hpp"
#include "common/errors.hpp"
#include "common/pg/errors.hpp"
#include "common/py/edge.hpp"

namespace common::py_util {

namespace {

struct DatabaseClasses {
    py::object database, operational, interface, in_failed, pool;
};

// Per module (each module links its own copy of this library); filled at
// import, kept for the interpreter's life.
DatabaseClasses *g_database = nullptr;

void raise_database(const py::object &cls, const std::exception &e) {
    py::object exc = cls(py::str(e.what()));
    std::string state = pg::sqlstate_of(e);
    exc.attr("pgcode") = state.empty() ? py::object(py::none()) : py::object(py::str(state));
    PyErr_SetObject(cls.ptr(), exc.ptr());
}

// raise_original() reports by throwing, while a translator must leave the error in the
// interpreter's indicator; restore() puts it there.
void set_original(const std::exception_ptr &original) {
    try {
        raise_original(original);
    } catch (py::error_already_set &e) {
        e.restore();
    }
}

// The first fitting clause wins, so a derived kind has to stand before its base. Error comes last:
// redis::ConnectionError and redis::ResponseError, which derive from it directly, end there as
// RuntimeError. A null pointer sets nothing.
void translate(std::exception_ptr p) {
    try {
        if (p) std::rethrow_exception(p);
    } catch (const Interrupt &i) {
        set_original(i.original);
    } catch (const HostErrorOrigin &h) {
        set_original(h.original);
    } catch (const pg::PoolError &e) {
        if (!g_database) throw;
        raise_database(g_database->pool, e);
    } catch (const pg::SqlError &e) {
        if (!g_database) throw;
        raise_database(e.sqlstate == pg::SQLSTATE_IN_FAILED_TRANSACTION ? g_database->in_failed : g_database->database,
                       e);
    } catch (const OperationalError &e) {
        if (!g_database) throw;
        raise_database(g_database->operational, e);
    } catch (const InterfaceError &e) {
        if (!g_database) throw;
        raise_database(g_database->interface, e);
    } catch (const DatabaseError &e) {
        if (!g_database) throw;
        raise_database(g_database->database, e);
    } catch (const codecs::DecodeFailure &e) {
        PyObject *exc = PyUnicodeDecodeError_Create(
            e.encoding.c_str(), e.object.data(), static_cast<Py_ssize_t>(e.object.size()),
            static_cast<Py_ssize_t>(e.start), static_cast<Py_ssize_t>(e.end), e.reason.c_str());
        // On null the constructor has already set a Python error of its own. PyErr_SetObject takes
        // its own reference, so the one created here is released.
        if (exc) {
            PyErr_SetObject(PyExc_UnicodeDecodeError, exc);
            Py_DECREF(exc);
        }
    } catch (const UnicodeDecodeError &e) {
        // Python's UnicodeDecodeError cannot be built from a message alone, so its base class
        // ValueError is raised.
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const ValueError &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const TypeError &e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const KeyError &e) {
        PyErr_SetString(PyExc_KeyError, e.what());
    } catch (const NotFoundError &e) {
        PyErr_SetString(PyExc_FileNotFoundError, e.what());
    } catch (const PermissionError &e) {
        PyErr_SetString(PyExc_PermissionError, e.what());
    } catch (const OSError &e) {
        PyErr_SetString(PyExc_OSError, e.what());
    } catch (const TimeoutError &e) {
        PyErr_SetString(PyExc_TimeoutError, e.what());
    } catch (const GeneralError &e) {
        PyErr_SetString(PyExc_Exception, e.what());
    } catch (const ZeroDivisionError &e) {
        PyErr_SetString(PyExc_ZeroDivisionError, e.what());
    } catch (const CancelledError &e) {
        py::object cls = import_cached("asyncio").attr("CancelledError");
        PyErr_SetString(cls.ptr(), e.what());
    } catch (const RecursionError &e) {
        PyErr_SetString(PyExc_RecursionError, e.what());
    } catch (const RuntimeError &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const Error &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
}

}  // namespace

void raise_translated(std::exception_ptr p) {
    try {
        translate(p);
    } catch (...) {
        // The database kinds of a module without them: not ours to map.
    }
    // error_already_set takes over the pending error. With none pending the original exception
    // goes on, so p must not be null.
    if (PyErr_Occurred()) throw py::error_already_set();
    std::rethrow_exception(p);
}

void register_error_translator() {
    static bool done = false;  // guarded by the GIL
    if (done) return;
    py::register_local_exception_translator(&translate);
    done = true;
}

void add_database_errors(py::module_ &m, const std::string &module_name) {
    auto make = [&](const char *name, PyObject *base) {
        std::string qualified = module_name + "." + name;
        // PyErr_NewException splits at the last dot: "pkg.db.PoolError" gives the class PoolError
        // with __module__ "pkg.db".
        py::object cls = py::reinterpret_steal<py::object>(PyErr_NewException(qualified.c_str(), base, nullptr));
        if (!cls) throw py::error_already_set();
        m.attr(name) = cls;
        return cls;
    };
    auto *c = new DatabaseClasses();  // lives as long as the interpreter
    // DatabaseError has to exist first, as the other classes take it as their base.
    c->database = make("DatabaseError", PyExc_Exception);
    c->operational = make("OperationalError", c->database.ptr());
    c->interface = make("InterfaceError", c->database.ptr());
    c->in_failed = make("InFailedSqlTransaction", c->database.ptr());
    c->pool = make("PoolError", c->database.ptr());
    // Published last: if creating a class throws, g_database keeps its former value.
    g_database = c;
}

}  // namespace common::py_util
