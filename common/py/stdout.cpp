/*
 * Hands the text to the print function of Python's builtins module.
 */
#include "common/py/stdout.hpp"

namespace common::py_util {

void print_line(py::handle text, bool flush) {
    import_cached("builtins").attr("print")(text, py::arg("flush") = flush);
}

}  // namespace common::py_util
