// Python classes with one process-wide instance: `Cls()` returns the same Python
// object every time, so attributes the host sets on it stay.
#pragma once

#include <memory>

#include "common/py/pybind.hpp"

namespace common::py_util {

// Makes `cls()` (any arguments) return the Python wrapper of `get()`'s object.
// The first call creates the wrapper; it is kept alive for the process, and the
// class attribute `_instance` points at it. pybind11 ignores the repeated
// __init__ on an already-registered instance, so construction runs once.
template <class T, class... Extra>
void make_singleton(py::class_<T, Extra...> &cls, std::shared_ptr<T> (*get)()) {
    // Leaked on purpose: it must outlive every static destructor that runs after
    // the interpreter is gone.
    auto *keep = new py::object();
    cls.attr("_instance") = py::none();
    py::handle cls_handle = cls;
    cls.attr("__new__") = py::staticmethod(py::cpp_function(
        [keep, get, cls_handle](py::handle, py::args, py::kwargs) -> py::object {
            if (!*keep) {
                *keep = py::cast(get());
                cls_handle.attr("_instance") = *keep;
            }
            return *keep;
        },
        py::name("__new__")));
}

}  // namespace common::py_util
