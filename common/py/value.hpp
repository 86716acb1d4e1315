// Conversion between Python objects and ordered records at the binding edge.
#pragma once

#include "common/py/pybind.hpp"

namespace common::py_value {

// As json.dumps sees a value: dict keys of str/int/float/bool/None become text
// (an int subclass as its integer), a dict subclass is read in its own
// iteration order (an OrderedDict after move_to_end), tuples become lists,
// anything else raises TypeError("Object of type X is not JSON serializable");
// a container inside itself raises ValueError("Circular reference detected"),
// nesting past common::NESTING_DEPTH_MAX raises RecursionError. Text holding a
// lone surrogate raises UnicodeEncodeError; an integer beyond 64 bits ValueError.
Value to_value(py::handle obj);

// The same walk for values that must keep all they hold: with
// `exact_integers` an integer beyond 64 bits becomes a common::big_integer
// (its text form and its way back to Python are the int's own), with
// `carry_surrogates` a lone surrogate in a text or key is kept in its
// three-byte form (back to Python through to_python_keeping_surrogates).
struct ToValueOptions {
    bool exact_integers = false;
    bool carry_surrogates = false;
};
Value to_value(py::handle obj, const ToValueOptions &options);

// json.dumps(obj, ensure_ascii=False) as the str Python returns: the same
// walk and errors as to_value, but integers of any size are written as digits
// and lone surrogates stay in the text (the output stream's error handler
// decides what becomes of them).
py::str dumps_unicode(py::handle obj);

// A record as Python objects (dict keeps the record's order).
// Text bytes that are not UTF-8 (a file name read from the disk) become
// U+DC80+byte, as os.fsdecode gives them.
py::object to_python(const Value &value);
// The same for records read by common::loads with carry_surrogates: a
// surrogate's three-byte form becomes that surrogate again.
py::object to_python_keeping_surrogates(const Value &value);

}  // namespace common::py_value
