// The binding groups of the docmill module. Each binding file registers its
// group with DOCMILL_BINDING(order, function); module.cpp runs them by order
// (ties by name), so adding a group touches only its own file.
#pragma once

#include <string>
#include <vector>

#include "common/py/pybind.hpp"

namespace docmill::bind {

using RegisterFn = void (*)(py::module_ &);

struct Binding {
    int order;
    const char *name;
    RegisterFn fn;
};

std::vector<Binding> &bindings();

struct BindingAdder {
    BindingAdder(int order, const char *name, RegisterFn fn) { bindings().push_back({order, name, fn}); }
};

// Orders in use: 10 settings, 20 config load (module.cpp), 30 logger; later groups 100+.
#define DOCMILL_BINDING(order, fn) static ::docmill::bind::BindingAdder docmill_binding_##fn(order, #fn, &fn)

void register_settings(py::module_ &m);
void register_logger(py::module_ &m);

}  // namespace docmill::bind
