// Printing a line as Python's print() does, for output that a host or a test
// may capture by replacing sys.stdout.
#pragma once

#include "common/py/pybind.hpp"

namespace common::py_util {

// print(text, flush=flush): through whatever sys.stdout is at the call (its
// encoding and error handler decide the bytes), nothing when sys.stdout is
// None (standard output closed at start), and a failing write raises what the
// stream raised (BrokenPipeError, an OSError with its errno). Needs the GIL.
void print_line(py::handle text, bool flush = true);

}  // namespace common::py_util
