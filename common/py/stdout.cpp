#include "common/py/stdout.hpp"

namespace common::py_util {

void print_line(py::handle text) { import_cached("builtins").attr("print")(text, py::arg("flush") = true); }

}  // namespace common::py_util
