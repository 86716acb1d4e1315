#include "plugins/rag/docmill/module/host_python.hpp"

#include <utility>
#include <vector>

#include "common/py/edge.hpp"
#include "common/py/interop.hpp"
#include "common/py/value.hpp"
#include "plugins/rag/docmill/module/bind_processor.hpp"

namespace docmill::bind {

using common::Value;
using common::py_value::to_value;
using namespace pybind11::literals;

namespace {
py::module_ *g_core = nullptr;  // kept for the process: the module outlives every call
}

void set_core_module(py::module_ m) { g_core = new py::module_(std::move(m)); }

py::module_ &core_module() { return *g_core; }

py::object module_logger() { return core_module().attr("logger"); }

py::module_ host_module(const char *name) { return py::module_::import(name); }

namespace {

// The functions the class's own methods call, by method name: owned for the
// life of the process (they outlive every processor and the interpreter's
// teardown order). Filled at registration, read under the GIL.
std::vector<std::pair<std::string, PyObject *>> *g_own_methods = nullptr;

}  // namespace

void record_own_processor_method(py::handle cls, const char *name) {
    // The class holds each function wrapped as an instance method.
    py::object attr = cls.attr(name);
    if (PyInstanceMethod_Check(attr.ptr()))
        attr = py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(attr.ptr()));
    if (!g_own_methods) g_own_methods = new std::vector<std::pair<std::string, PyObject *>>();
    g_own_methods->emplace_back(name, attr.release().ptr());
}

bool processor_method_is_own(py::handle self, const char *name) {
    if (!g_own_methods) return false;
    for (const auto &[method, function] : *g_own_methods)
        if (method == name) return common::py_util::is_own_method(self, name, function);
    return false;
}

bool ordinary_error(const py::error_already_set &e) {
    return !common::py_util::is_interrupt(e) && e.matches(PyExc_Exception);
}

std::string error_trace(py::error_already_set &e) {
    auto held = [](py::handle h) { return h ? py::reinterpret_borrow<py::object>(h) : py::object(py::none()); };
    py::object lines = common::py_util::import_cached("traceback")
                           .attr("format_exception")(held(e.type()), held(e.value()), held(e.trace()));
    return common::py_util::str_of(py::str("").attr("join")(lines));
}

Value record_value(py::handle v) {
    try {
        return to_value(v);
    } catch (py::error_already_set &e) {
        if (common::py_util::is_interrupt(e)) throw;
    } catch (const common::Error &) {
    }
    return common::py_util::str_of(v);
}

Value record_map(py::handle dict) {
    Value out = Value::object();
    for (auto item : py::reinterpret_borrow<py::dict>(dict))
        out[common::py_util::str_of(item.first)] = record_value(item.second);
    return out;
}

}  // namespace docmill::bind
