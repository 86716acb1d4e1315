// The binding groups of the docmill module. Each binding file registers its
// group with DOCMILL_BINDING(order, function); module.cpp runs them by order
// (ties by name), so adding a group touches only its own file.
#pragma once

#include "common/py/pybind.hpp"
#include "common/py/registry.hpp"

namespace docmill::bind {

common::py_util::BindingRegistry &bindings();

// Orders follow the load sequence wherever its order can be seen from outside:
//   0     the BLAS pinned and its load-time environment given back
//         (module.cpp), before any host module is imported;
//   1-4   search path, the host's configuration lookups, warning rule, the
//         first host readers (module.cpp): a missing `utils` or name fails
//         before the configuration reaches the environment;
//   10    settings functions;  15 document dates;
//   20    configuration file into the environment (module.cpp);
//   21    the other host readers (module.cpp): failing here, the
//         configuration is already copied;
//   25    model slots, locks, HF_HOME and the model cache folder;
//   28    constants (module.cpp);  30 logger, after the configuration;
//   35    the optional AIProvider (module.cpp), warning through the logger;
//   100+  classes and functions of the groups; 105 SUPPORTED_EXTENSIONS
//         (module.cpp), after DocumentProcessor;
//   1000  the batch entry (module.cpp), with everything else bound.
#define DOCMILL_BINDING(order, fn) BINDING_GROUP(::docmill::bind::bindings, order, fn)

}  // namespace docmill::bind
