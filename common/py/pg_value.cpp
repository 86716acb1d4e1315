/*
 * Converts values both ways between Python and PostgreSQL. Outgoing parameters go through
 * param_at, which tests types from specific to general and calls itself again for list items and
 * tolist() results. Incoming cells arrive as text with a type number, and cell_to_python picks the
 * Python type from that number, while rows and arrays apply it cell by cell. Classes from
 * datetime, decimal and uuid are looked up through the import cache.
 */
#include "common/py/pg_value.hpp"

#include "common/errors.hpp"
#include "common/py/edge.hpp"
#include "common/py/interop.hpp"
#include "common/py/value.hpp"

namespace common::py_pg {

namespace {

using py_util::import_cached;

bool is_instance_of(py::handle obj, const char *module, const char *cls) {
    py::object type = import_cached(module).attr(cls);
    return PyObject_IsInstance(obj.ptr(), type.ptr()) == 1;
}

pg::Param param_at(py::handle obj, int depth);

pg::Param sequence_param(py::handle obj, int depth) {
    // A list inside a list stops here: for [[1]] the outer list is read at depth 0, and the inner
    // one at depth 1 becomes Unadaptable. Tuples are reported as "list" too.
    if (depth > 0) return pg::Unadaptable{"list"};
    std::vector<pg::Param> items;
    for (py::handle item : obj) items.push_back(param_at(item, depth + 1));
    return pg::array_param(items);
}

pg::Param param_at(py::handle obj, int depth) {
    PyObject *p = obj.ptr();
    if (p == Py_None) return pg::Null{};
    // Must precede the int test, since True is also an int and would be bound as 1.
    if (PyBool_Check(p)) return p == Py_True;
    if (PyLong_Check(p)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
        // 2**63 - 1 still fits in int64_t; 2**63 sets overflow and is sent as the digits
        // 9223372036854775808.
        if (overflow) return pg::Numeric{py_util::text_of(obj)};
        return static_cast<int64_t>(v);
    }
    if (PyFloat_Check(p)) return PyFloat_AsDouble(p);
    if (PyUnicode_Check(p)) return pg::Text(py_util::text_of(obj));
    if (PyBytes_Check(p) || PyByteArray_Check(p) || PyMemoryView_Check(p))
        return pg::Bytea{py::bytes(py::reinterpret_borrow<py::object>(obj)).cast<std::string>()};
    // The wrapped object is converted here, at binding, so changes made to it after Json(...) was
    // built are included.
    if (py::isinstance<JsonAdapter>(obj))
        return pg::json_param(common::py_value::to_value(obj.cast<JsonAdapter &>().adapted));
    if (PyList_Check(p) || PyTuple_Check(p)) return sequence_param(obj, depth);
    // datetime derives from date, so this covers it as well; date(2024, 1, 2) becomes 2024-01-02.
    if (is_instance_of(obj, "datetime", "date") || is_instance_of(obj, "datetime", "time"))
        return pg::Text(py_util::text_of(obj.attr("isoformat")()));
    if (is_instance_of(obj, "decimal", "Decimal")) return pg::Numeric{py_util::text_of(obj)};
    if (is_instance_of(obj, "uuid", "UUID")) return pg::Text(py_util::text_of(obj));
    if (PyObject_HasAttrString(p, "tolist") == 1) {  // numeric arrays and their scalars
        py::object plain = obj.attr("tolist")();
        // Depth stays the same because the list replaces the array rather than nesting in it: a
        // one-dimensional array binds like a list, while the rows of a two-dimensional one are
        // refused at depth 1. The identity check prevents endless recursion when tolist() returns
        // the object itself.
        if (!plain.is(obj)) return param_at(plain, depth);
    }
    // The driver's own wording ("can't adapt type 'numpy.ndarray'") names the C-level type.
    return pg::Unadaptable{Py_TYPE(p)->tp_name};
}

py::object array_to_python(uint32_t elem, const std::string &text) {
    py::list out;
    // An element without a value becomes None; the others are converted as single cells of type
    // elem.
    for (const auto &item : pg::parse_array_literal(text)) out.append(item ? cell_to_python(elem, *item) : py::none());
    return std::move(out);
}

}  // namespace

void register_json_adapter(py::module_ &m) {
    py::class_<JsonAdapter>(m, "Json", "JSON parameter adapter: binds a dict or list as a JSON value.")
        .def(py::init([](py::object adapted) { return JsonAdapter{std::move(adapted)}; }), py::arg("adapted"))
        .def_property_readonly("adapted", [](const JsonAdapter &j) { return j.adapted; });
}

pg::Param to_param(py::handle obj) { return param_at(obj, 0); }

std::vector<pg::Param> params_of(py::handle vars) {
    std::vector<pg::Param> out;
    // Iterating a dict would yield its keys and silently bind those instead of the values.
    if (PyDict_Check(vars.ptr())) throw common::TypeError("named parameters are not supported; pass a sequence");
    // Each item starts again at depth 0, so a parameter may itself be a list.
    for (py::handle item : vars) out.push_back(to_param(item));
    return out;
}

py::object cell_to_python(uint32_t type, const std::string &text) {
    switch (type) {
        case pg::oid::BOOL:
            return py::bool_(text == "t");
        case pg::oid::INT2:
        case pg::oid::INT4:
        case pg::oid::INT8:
        case pg::oid::OID:
            return py::reinterpret_steal<py::object>(PyLong_FromString(text.c_str(), nullptr, 10));
        case pg::oid::FLOAT4:
        case pg::oid::FLOAT8:
            return py::float_(pg::parse_double(text));
        case pg::oid::NUMERIC:
            // Built from the text, not through a float, so digits and scale survive: 1.10 stays
            // Decimal('1.10').
            return import_cached("decimal").attr("Decimal")(text);
        case pg::oid::JSON:
        case pg::oid::JSONB:
            return common::py_value::to_python(common::loads(text));
        case pg::oid::DATE:
            return import_cached("datetime").attr("date").attr("fromisoformat")(text);
        case pg::oid::TIMESTAMP:
        case pg::oid::TIMESTAMPTZ:
            return import_cached("datetime").attr("datetime").attr("fromisoformat")(text);
        case pg::oid::BYTEA: {
            std::string bytes;
            if (text.rfind("\\x", 0) == 0) {
                // Starts after the two-character prefix and reads one byte per pair of hex digits:
                // \x4869 gives 48 at i = 2 and 69 at i = 4, that is b"Hi".
                for (size_t i = 2; i + 1 < text.size(); i += 2)
                    bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
            } else {
                bytes = text;
            }
            return py::bytes(bytes);
        }
        case pg::oid::INT2_ARRAY:
            return array_to_python(pg::oid::INT2, text);
        case pg::oid::INT4_ARRAY:
            return array_to_python(pg::oid::INT4, text);
        case pg::oid::INT8_ARRAY:
            return array_to_python(pg::oid::INT8, text);
        case pg::oid::FLOAT4_ARRAY:
            return array_to_python(pg::oid::FLOAT4, text);
        case pg::oid::FLOAT8_ARRAY:
            return array_to_python(pg::oid::FLOAT8, text);
        case pg::oid::TEXT_ARRAY:
        case pg::oid::VARCHAR_ARRAY:
            return array_to_python(25, text);
        default:
            // Types without a case keep the server's text.
            return py::str(text);
    }
}

py::object row_to_python(const pg::Result &res, size_t r, bool dict_rows) {
    if (dict_rows) {
        py::dict d;
        for (size_t c = 0; c < res.columns.size(); ++c) {
            const auto &cell = res.rows[r][c];
            // Columns sharing a name share one key, so the last value wins; the tuple form below
            // keeps both. A cell without a value is None, which differs from an empty string.
            d[py::str(res.columns[c])] = cell ? cell_to_python(res.types[c], *cell) : py::none();
        }
        return std::move(d);
    }
    py::tuple t(res.columns.size());
    for (size_t c = 0; c < res.columns.size(); ++c) {
        const auto &cell = res.rows[r][c];
        t[c] = cell ? cell_to_python(res.types[c], *cell) : py::none();
    }
    return std::move(t);
}

py::object description_of(const pg::Result &result) {
    if (!result.has_rows()) return py::none();
    py::list cols;
    for (size_t c = 0; c < result.columns.size(); ++c)
        cols.append(py::make_tuple(result.columns[c], result.types[c], py::none(), py::none(), py::none(), py::none(),
                                   py::none()));
    return py::tuple(cols);
}

}  // namespace common::py_pg
