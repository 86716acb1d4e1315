// Conversion between Python objects and ordered records at the binding edge.
#pragma once

#include "common/py/pybind.hpp"

namespace common::py_value {

// As json.dumps sees a value: dict keys of str/int/float/bool/None become text,
// tuples become lists, anything else raises TypeError("Object of type X is not
// JSON serializable"); a container inside itself raises ValueError("Circular
// reference detected").
Value to_value(py::handle obj);

// A record as Python objects (dict keeps the record's order).
py::object to_python(const Value &value);

}  // namespace common::py_value
