// Wires common/ to the interpreter: environment writes through os.environ,
// stdout flushing before native lines, and the C++-to-Python error mapping.
#pragma once

#include "common/py/pybind.hpp"

namespace common::py_util {

// Called once from each module's init; idempotent.
void install_interop();

// Registers the translator of common's error kinds onto Python exceptions.
void register_error_translator();

}  // namespace common::py_util
