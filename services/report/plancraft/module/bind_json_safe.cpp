// _sanitize_for_json: records and lists rebuilt, SectionConfig records turned
// into their to_dict() maps, objects into their converted attribute records
// (their text form when that fails), everything else passed through as the
// same object. A fixed nesting limit stands in for the interpreter's
// recursion limit, so a cyclic or runaway value ends in an ordinary error
// instead of exhausting the C++ stack.
#include "common/json.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

namespace {

[[noreturn]] void raise_too_deep() {
    PyErr_SetString(PyExc_RecursionError, "maximum nesting depth exceeded while converting a value for JSON");
    throw py::error_already_set();
}

py::object sanitize(py::handle obj, py::handle section_config, int depth) {
    if (depth > common::NESTING_DEPTH_MAX) raise_too_deep();
    if (py::isinstance(obj, section_config)) return obj.attr("to_dict")();
    if (PyDict_Check(obj.ptr())) {
        py::dict out;
        if (PyDict_CheckExact(obj.ptr())) {
            for (auto item : py::reinterpret_borrow<py::dict>(obj))
                out[item.first] = sanitize(item.second, section_config, depth + 1);
        } else {
            // A map subclass walks in its own order (an OrderedDict after move_to_end).
            for (auto item : obj.attr("items")())
                out[item[py::int_(0)]] = sanitize(item[py::int_(1)], section_config, depth + 1);
        }
        return out;
    }
    if (PyList_Check(obj.ptr())) {
        py::list source = py::reinterpret_borrow<py::list>(obj);
        py::list out;
        for (auto element : source) out.append(sanitize(element, section_config, depth + 1));
        return out;
    }
    if (py::hasattr(obj, "__dict__")) {
        try {
            return sanitize(obj.attr("__dict__"), section_config, depth + 1);
        } catch (py::error_already_set &e) {
            if (common::py_util::is_interrupt(e) || !e.matches(PyExc_Exception)) throw;
            return py::str(obj);
        }
    }
    return py::reinterpret_borrow<py::object>(obj);
}

py::object sanitize_for_json(py::object self, py::object obj) {
    return sanitize(obj, package().attr("SectionConfig"), 0);
}

void register_json_safe(py::module_ &m) {
    add_method(m, "ZodOvizContentGenerator", "_sanitize_for_json",
               py::cpp_function(&sanitize_for_json, py::name("_sanitize_for_json"), py::arg("self"), py::arg("obj")));
}

}  // namespace

PLANCRAFT_BINDING(91, register_json_safe);

}  // namespace plancraft::bind
