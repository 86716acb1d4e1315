#include "common/py/interop.hpp"

#include <map>
#include <mutex>

#include "common/console.hpp"
#include "common/env.hpp"
#include "common/errors.hpp"

namespace common::py_util {

bool is_interrupt(const py::error_already_set &e) {
    if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit) || e.matches(PyExc_GeneratorExit))
        return true;
    // asyncio.CancelledError derives from BaseException, not Exception.
    return !e.matches(PyExc_Exception);
}

std::string str_of(py::handle obj) { return py::str(obj).cast<std::string>(); }

py::object import_cached(const char *module) {
    // Leaked on purpose: module objects live as long as the interpreter, and a
    // static py::object would be destroyed after it.
    static auto &cache = *new std::map<std::string, py::object>();
    auto it = cache.find(module);
    if (it != cache.end()) return it->second;
    py::object m = py::module_::import(module);
    cache.emplace(module, m);
    return m;
}

static void *release_if_held() {
    if (Py_IsInitialized() && PyGILState_Check()) return PyEval_SaveThread();
    return nullptr;
}

static void restore(void *token) {
    if (token) PyEval_RestoreThread(static_cast<PyThreadState *>(token));
}

void install_interop() {
    static std::once_flag once;
    std::call_once(once, [] {
        env::Hooks hooks;
        hooks.python_set = [](const std::string &name, const std::string &value) {
            py::gil_scoped_acquire gil;
            try {
                import_cached("os").attr("environ")[py::str(name)] = py::str(value);
            } catch (py::error_already_set &e) {
                std::string msg = str_of(e.value());
                throw ValueError(msg);
            }
        };
        hooks.python_unset = [](const std::string &name) {
            py::gil_scoped_acquire gil;
            try {
                py::object environ = import_cached("os").attr("environ");
                environ.attr("pop")(py::str(name), py::none());
            } catch (py::error_already_set &e) {
                std::string msg = str_of(e.value());
                throw ValueError(msg);
            }
        };
        hooks.release_gil = release_if_held;
        hooks.restore_gil = restore;
        env::install_hooks(std::move(hooks));

        console::set_before_write([] {
            if (!Py_IsInitialized() || !PyGILState_Check()) return;
            PyObject *out = PySys_GetObject("stdout");  // borrowed
            if (!out || out == Py_None) return;
            PyObject *r = PyObject_CallMethod(out, "flush", nullptr);
            if (r)
                Py_DECREF(r);
            else
                PyErr_Clear();
        });
    });
}

void register_error_translator() {
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const UnicodeDecodeError &e) {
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
    });
}

}  // namespace common::py_util
