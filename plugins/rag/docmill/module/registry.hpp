// The binding groups of the docmill module. Each binding file registers its
// group with DOCMILL_BINDING(order, function); module.cpp runs them by order
// (ties by name), so adding a group touches only its own file.
#pragma once

#include "common/py/pybind.hpp"
#include "common/py/registry.hpp"

namespace docmill::bind {

common::py_util::BindingRegistry &bindings();

// Orders in use: 10 settings, 20 config load (module.cpp), 30 logger; later groups 100+.
#define DOCMILL_BINDING(order, fn) BINDING_GROUP(::docmill::bind::bindings, order, fn)

}  // namespace docmill::bind
