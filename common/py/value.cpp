#include "common/py/value.hpp"

#include <unordered_set>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace common::py_value {
namespace {

std::string type_name(py::handle obj) { return py::type::handle_of(obj).attr("__name__").cast<std::string>(); }

struct Converter {
    std::unordered_set<PyObject *> active;

    std::string key_text(py::handle key) {
        if (PyUnicode_Check(key.ptr())) return key.cast<std::string>();
        if (key.is_none()) return "null";
        if (PyBool_Check(key.ptr())) return key.ptr() == Py_True ? "true" : "false";
        if (PyLong_Check(key.ptr())) return py::str(key).cast<std::string>();
        if (PyFloat_Check(key.ptr())) {
            double d = PyFloat_AS_DOUBLE(key.ptr());
            if (std::isnan(d)) return "NaN";
            if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
            return text::float_repr(d);
        }
        throw TypeError("keys must be str, int, float, bool or None, not " + type_name(key));
    }

    struct Enter {
        Converter &c;
        PyObject *p;
        Enter(Converter &conv, PyObject *obj) : c(conv), p(obj) {
            if (!c.active.insert(p).second) throw ValueError("Circular reference detected");
        }
        ~Enter() { c.active.erase(p); }
    };

    Value convert(py::handle obj) {
        PyObject *o = obj.ptr();
        if (o == Py_None) return nullptr;
        if (PyBool_Check(o)) return o == Py_True;
        if (PyLong_Check(o)) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
            if (!overflow) return static_cast<int64_t>(v);
            unsigned long long u = PyLong_AsUnsignedLongLong(o);
            if (PyErr_Occurred()) {
                PyErr_Clear();
                throw ValueError("integer out of the 64-bit range");
            }
            return static_cast<uint64_t>(u);
        }
        if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
        if (PyUnicode_Check(o)) return obj.cast<std::string>();
        if (PyList_Check(o) || PyTuple_Check(o)) {
            Enter guard(*this, o);
            Value arr = Value::array();
            for (auto item : obj) arr.push_back(convert(item));
            return arr;
        }
        if (PyDict_Check(o)) {
            Enter guard(*this, o);
            Value rec = Value::object();
            for (auto item : py::reinterpret_borrow<py::dict>(obj)) rec[key_text(item.first)] = convert(item.second);
            return rec;
        }
        throw TypeError("Object of type " + type_name(obj) + " is not JSON serializable");
    }
};

}  // namespace

Value to_value(py::handle obj) {
    Converter c;
    return c.convert(obj);
}

py::object to_python(const Value &v) {
    switch (v.type()) {
        case Value::value_t::null:
            return py::none();
        case Value::value_t::boolean:
            return py::bool_(v.get<bool>());
        case Value::value_t::number_integer:
            return py::int_(v.get<int64_t>());
        case Value::value_t::number_unsigned:
            return py::int_(v.get<uint64_t>());
        case Value::value_t::number_float:
            return py::float_(v.get<double>());
        case Value::value_t::string:
            return py::str(v.get_ref<const std::string &>());
        case Value::value_t::array: {
            py::list out;
            for (const auto &item : v) out.append(to_python(item));
            return std::move(out);
        }
        case Value::value_t::object: {
            py::dict out;
            for (auto it = v.begin(); it != v.end(); ++it) out[py::str(it.key())] = to_python(it.value());
            return std::move(out);
        }
        default:
            return py::bytes("");
    }
}

}  // namespace common::py_value
