// Umbrella header of the binding edge: pybind11 and the small helpers every
// binding file uses. Included first by each binding file (and precompiled).
#pragma once

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/json.hpp"

namespace py = pybind11;

namespace common::py_util {

// An exception that stands for a Python BaseException that must never be turned
// into a result: CancelledError, KeyboardInterrupt, SystemExit, GeneratorExit.
bool is_interrupt(const py::error_already_set &e);

// Python's str() of any object, as text.
std::string str_of(py::handle obj);

// Imports a module once per process (kept for the process's life).
py::object import_cached(const char *module);

}  // namespace common::py_util
