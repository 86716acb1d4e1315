// Python values and PostgreSQL values, as a DB-API driver converts them: a
// Python value to a bound statement parameter, a result cell to a Python
// value, and the JSON adapter class. Every call runs with the GIL held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/pg/params.hpp"
#include "common/pg/result.hpp"
#include "common/py/pybind.hpp"

namespace common::py_pg {

// Json(adapted): binds a dict or list as a JSON value.
struct JsonAdapter {
    py::object adapted;
};

// Adds the class `Json` to `m`.
void register_json_adapter(py::module_ &m);

// None, bool, int (beyond 64 bits as numeric), float, str, bytes-likes, Json,
// a list or tuple (one level: an array), date/time (ISO text), Decimal, UUID,
// numeric arrays and scalars through tolist(); anything else stays
// Unadaptable, which the statement reports when it runs.
pg::Param to_param(py::handle obj);

// A sequence of parameters; a mapping (named parameters) is TypeError.
std::vector<pg::Param> params_of(py::handle vars);

// One cell by its column type: bool, int, float, Decimal, JSON as Python
// values, date and timestamps as datetime objects, bytea as bytes,
// one-dimensional arrays as lists, everything else str.
py::object cell_to_python(uint32_t type, const std::string &text);

// Row `r` of `result`: a tuple, or a dict keyed by column name.
py::object row_to_python(const pg::Result &result, size_t r, bool dict_rows);

// cursor.description: 7-tuples of (name, type_code, None x5), or None.
py::object description_of(const pg::Result &result);

}  // namespace common::py_pg
