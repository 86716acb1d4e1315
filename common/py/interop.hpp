// Wires common/ to the interpreter: environment writes through os.environ and
// stdout flushing before native lines. The error mapping is in translator.hpp.
#pragma once

#include "common/py/pybind.hpp"
#include "common/py/translator.hpp"

namespace common::py_util {

// Called once from each module's init; idempotent.
void install_interop();

}  // namespace common::py_util
