// A module's binding groups, each registered from its own binding file by a
// static adder and run by the module's init in a fixed order (ties by name),
// so adding a group touches only its own file. Module-neutral: each module
// keeps one registry (a function returning a function-local static) and
// defines its own macro over BINDING_GROUP.
#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

#include "common/py/pybind.hpp"

namespace common::py_util {

using RegisterFn = void (*)(py::module_ &);

class BindingRegistry {
  public:
    // At static initialisation, from each binding file.
    void add(int order, const char *name, RegisterFn fn) { groups_.push_back({order, name, fn}); }

    // From the module's init, with the GIL held: every group, by order then name.
    void run(py::module_ &m) const {
        auto groups = groups_;
        std::stable_sort(groups.begin(), groups.end(), [](const Group &a, const Group &b) {
            return a.order != b.order ? a.order < b.order : std::string_view(a.name) < std::string_view(b.name);
        });
        for (const auto &g : groups) g.fn(m);
    }

  private:
    struct Group {
        int order;
        const char *name;
        RegisterFn fn;
    };
    std::vector<Group> groups_;
};

struct BindingAdder {
    BindingAdder(BindingRegistry &registry, int order, const char *name, RegisterFn fn) {
        registry.add(order, name, fn);
    }
};

}  // namespace common::py_util

// Registers `fn` in the registry that `registry_fn()` returns.
#define BINDING_GROUP(registry_fn, order, fn) \
    static ::common::py_util::BindingAdder binding_group_##fn(registry_fn(), order, #fn, &fn)
