// The binding groups of the plancraft module and the bodies of its classes.
//
// Each binding file registers its group with PLANCRAFT_BINDING(order, fn);
// the module's init runs them by order (ties by name). A group does not
// create classes: the load creates every class at its place in the load
// order, as a real Python class whose body is what the groups put into the
// class table (add_method) by then. So a group adds methods to a class
// from its own file.
#pragma once

#include "common/py/pybind.hpp"
#include "common/py/registry.hpp"

namespace plancraft::bind {

common::py_util::BindingRegistry &bindings();

#define PLANCRAFT_BINDING(order, fn) BINDING_GROUP(::plancraft::bind::bindings, order, fn)

enum class MethodKind { instance, class_method, static_method };

// From a binding group: `fn` becomes attribute `name` of class `cls`, in call
// order. A constructor's function must not be named "__init__" itself:
// pybind11 would take it for one of its own types' constructors. Its docstring is the documentation text alone
// (signatures are off while the groups run).
void add_method(py::module_ &core, const char *cls, const char *name, const py::cpp_function &fn,
                MethodKind kind = MethodKind::instance);
// A plain class attribute (a constant) in the class body, in call order.
void add_class_value(py::module_ &core, const char *cls, const char *name, py::object value);
// A module-level function that the load defines at its place.
void add_function(py::module_ &core, const char *name, const py::cpp_function &fn);

// From the load: the class body so far (descriptors wrapped), and a function.
py::dict class_body(py::module_ &core, const char *cls);
py::object function(py::module_ &core, const char *name);

// The package module the load fills (`services.report.plancraft`); set by the
// load before anything is defined and cleared when the load fails. Stages
// read the module's globals through it at call time, as Python code would.
py::module_ package();
void set_package(py::handle module);
void clear_package();
bool has_package();

}  // namespace plancraft::bind
