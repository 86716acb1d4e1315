#include "common/py/interop.hpp"

#include <map>
#include <mutex>

#include "common/console.hpp"
#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"

namespace common::py_util {

bool is_interrupt(const py::error_already_set &e) {
    if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit) || e.matches(PyExc_GeneratorExit))
        return true;
    // asyncio.CancelledError derives from BaseException, not Exception.
    return !e.matches(PyExc_Exception);
}

std::string str_of(py::handle obj) { return utf8_of(py::str(obj)); }

py::object import_cached(const char *module) {
    // Leaked on purpose: module objects live as long as the interpreter, and a
    // static py::object would be destroyed after it. A constant-initialised
    // pointer set under the GIL: no static guard is ever held here.
    static std::map<std::string, py::object> *cache_slot = nullptr;
    if (!cache_slot) cache_slot = new std::map<std::string, py::object>();
    auto &cache = *cache_slot;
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

static bool interpreter_usable() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsInitialized() && !Py_IsFinalizing();
#else
    return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

// A console line as print(text, flush=...) writes it: through whatever
// sys.stdout is now, in one write() call so concurrent lines stay whole; none
// when sys.stdout is None. The GIL is taken for the write alone, and the
// console holds no lock meanwhile. What the stream raises (UnicodeEncodeError
// for a lone surrogate under a strict codec, BrokenPipeError) leaves as a carrier.
static bool write_console_line(std::string_view text, bool flush) {
    if (!interpreter_usable()) return false;
    py::gil_scoped_acquire gil;
    try {
        PyObject *out = PySys_GetObject("stdout");  // borrowed
        if (!out || out == Py_None) return true;
        py::object stream = py::reinterpret_borrow<py::object>(out);
        std::string line;
        line.reserve(text.size() + 1);
        line.append(text);
        line += '\n';
        // Lines from C++ hold names as the disk has them: os.fsdecode's form.
        PyObject *s = PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "surrogateescape");
        if (!s) throw py::error_already_set();
        stream.attr("write")(py::reinterpret_steal<py::str>(s));
        if (flush) stream.attr("flush")();
        return true;
    } catch (py::error_already_set &e) {
        throw_host_error(e);
    }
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
                if (is_interrupt(e)) throw Interrupt{std::current_exception()};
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
                if (is_interrupt(e)) throw Interrupt{std::current_exception()};
                std::string msg = str_of(e.value());
                throw ValueError(msg);
            }
        };
        hooks.release_gil = release_if_held;
        hooks.restore_gil = restore;
        env::install_hooks(std::move(hooks));

        console::set_sink(write_console_line);
    });
}

}  // namespace common::py_util
