// Creating the module's functions and classes at their place in the load:
// real Python classes (with their documentation texts, bases and module
// name) whose bodies come from the class table of registry.hpp.
#pragma once

#include "common/py/pybind.hpp"

namespace plancraft::bind {

// Defines class `name` in `pkg` from its table row and its body so far.
void define_class(py::module_ &core, py::module_ &pkg, const char *name);
// Binds the module-level function `name` (from the function table) in `pkg`.
void define_function(py::module_ &core, py::module_ &pkg, const char *name);

}  // namespace plancraft::bind
