/*
 * Walks Python objects into records or JSON text, and records back into Python objects. ToValue
 * and ToText are two walkers over the same helpers: kind_of() picks the branch, for_each_element()
 * and for_each_member() read the containers, key_text() spells non-string keys, and Path stops
 * cycles and excessive depth. A walker is made anew per call, so its Path starts empty. The way
 * back, to_python_as(), recurses over the record's own type tag. The work is done through the
 * Python C API, so the GIL must be held.
 */
#include "common/py/value.hpp"

#include <unordered_set>

#include "common/errors.hpp"
#include "common/py/args.hpp"
#include "common/text.hpp"

namespace common::py_value {
namespace {

// The encoder's order of checks: identity for the three constants (bool is
// never subclassed), then str, int, float, list/tuple, dict, subclasses included.
enum class Kind { NONE, TRUE_VALUE, FALSE_VALUE, STR, INT, FLOAT, SEQUENCE, MAPPING, OTHER };

// The constants come before PyLong_Check because True and False are ints to Python; tested later,
// True would be written as 1.
Kind kind_of(PyObject *o) {
    if (o == Py_None) return Kind::NONE;
    if (o == Py_True) return Kind::TRUE_VALUE;
    if (o == Py_False) return Kind::FALSE_VALUE;
    if (PyUnicode_Check(o)) return Kind::STR;
    if (PyLong_Check(o)) return Kind::INT;
    if (PyFloat_Check(o)) return Kind::FLOAT;
    if (PyList_Check(o) || PyTuple_Check(o)) return Kind::SEQUENCE;
    if (PyDict_Check(o)) return Kind::MAPPING;
    return Kind::OTHER;
}

[[noreturn]] void not_serializable(py::handle obj) {
    // JSONEncoder.default names o.__class__.__name__ (a proxy may report another class).
    std::string name = obj.attr("__class__").attr("__name__").cast<std::string>();
    throw TypeError("Object of type " + name + " is not JSON serializable");
}

[[noreturn]] void bad_key(py::handle key) {
    std::string name = Py_TYPE(key.ptr())->tp_name;
    throw TypeError("keys must be str, int, float, bool or None, not " + name.substr(0, 100));
}

// UTF-8 of a str; with `keep_surrogates` a lone surrogate is carried as its
// three-byte form (decoded back with "surrogatepass"), else UnicodeEncodeError.
std::string_view utf8_of(PyObject *s, bool keep_surrogates, py::object &holder) {
    // The fast path returns a view into the UTF-8 copy that the str caches, the slow one a view
    // into the bytes object in holder, so both s and holder must outlive the result. A lone U+D800
    // takes the slow path and comes out as ED A0 80.
    Py_ssize_t n = 0;
    if (const char *p = PyUnicode_AsUTF8AndSize(s, &n)) return {p, static_cast<size_t>(n)};
    if (!keep_surrogates || !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    holder = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass"));
    if (!holder) throw py::error_already_set();
    return {PyBytes_AS_STRING(holder.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(holder.ptr()))};
}

// int.__repr__ whatever the subclass says (an IntEnum key is its number).
std::string int_digits(PyObject *o) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (!overflow) {
        // -1 is both a valid value and the error return, so the pending error decides.
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        return std::to_string(v);
    }
    // Beyond long long the digits come from int's own repr slot, called directly so that a
    // subclass's __repr__ is bypassed. It can fail, for instance on Python's limit for int-to-text
    // conversion, and that error is passed on.
    auto r = py::reinterpret_steal<py::object>(PyLong_Type.tp_repr(o));
    if (!r) throw py::error_already_set();
    return r.cast<std::string>();
}

std::string float_text(double d) {
    // These three spellings are not JSON proper, but json.dumps writes them by default and
    // json.loads reads them back.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    return text::float_repr(d);
}

// Key text as the encoder writes it.
std::string key_text(py::handle key, bool keep_surrogates) {
    PyObject *k = key.ptr();
    if (PyUnicode_Check(k)) {
        py::object holder;
        return std::string(utf8_of(k, keep_surrogates, holder));
    }
    // True must be caught before PyLong_Check, or its key would read "1" instead of "true".
    // Different Python keys can share a text: 1 and "1" both give "1".
    if (PyFloat_Check(k)) return float_text(PyFloat_AS_DOUBLE(k));
    if (k == Py_True) return "true";
    if (k == Py_False) return "false";
    if (k == Py_None) return "null";
    if (PyLong_Check(k)) return int_digits(k);
    bad_key(key);
}

// The elements of a list or tuple by index, as the encoder reads them (a
// subclass's __iter__ is not consulted); each is held while visited.
template <class Fn>
void for_each_element(PyObject *seq, Fn &&fn) {
    // The size is read again on each turn because fn can run Python code, such as a dict
    // subclass's items(), that shortens the list. The owned reference keeps the element alive even
    // if the list drops it meanwhile.
    bool list = PyList_Check(seq);
    for (Py_ssize_t i = 0; i < (list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq)); ++i)
        fn(py::reinterpret_borrow<py::object>(list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i)));
}

// Members in the mapping's own order: an exact dict directly, a subclass
// through its items() as the encoder does.
template <class Fn>
void for_each_member(PyObject *d, Fn &&fn) {
    if (PyDict_CheckExact(d)) {
        // PyDict_Items makes a new list, so a dict changed during the walk does not disturb the
        // loop, and the list's tuples keep the borrowed keys and values alive.
        auto items = py::reinterpret_steal<py::object>(PyDict_Items(d));
        if (!items) throw py::error_already_set();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            PyObject *kv = PyList_GET_ITEM(items.ptr(), i);
            fn(py::handle(PyTuple_GET_ITEM(kv, 0)), py::handle(PyTuple_GET_ITEM(kv, 1)));
        }
        return;
    }
    auto items = py::reinterpret_steal<py::object>(PyMapping_Items(d));
    if (!items) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject *kv = PyList_GET_ITEM(items.ptr(), i);
        // An overridden items() may yield anything, and the unchecked tuple macros below need
        // exactly two fields.
        if (!PyTuple_Check(kv) || PyTuple_GET_SIZE(kv) != 2) throw ValueError("items must return 2-tuples");
        fn(py::handle(PyTuple_GET_ITEM(kv, 0)), py::handle(PyTuple_GET_ITEM(kv, 1)));
    }
}

// Containers open on the walk's path: a second visit is a cycle, and the
// path's length is the nesting depth.
struct Path {
    std::unordered_set<PyObject *> open;

    struct Enter {
        Path &path;
        PyObject *obj;
        // Both checks throw from the constructor, so the destructor does not run and the entry of
        // the outer visit stays in place. Leaving a container erases it, which is why [a, a]
        // passes while a list holding itself is refused.
        Enter(Path &p, PyObject *o) : path(p), obj(o) {
            if (path.open.size() >= static_cast<size_t>(NESTING_DEPTH_MAX))
                throw RecursionError("maximum recursion depth exceeded while encoding a JSON object");
            if (!path.open.insert(obj).second) throw ValueError("Circular reference detected");
        }
        ~Enter() { path.open.erase(obj); }
    };
};

struct ToValue {
    Path path;
    ToValueOptions options;

    Value convert(py::handle obj) {
        PyObject *o = obj.ptr();
        switch (kind_of(o)) {
            case Kind::NONE:
                return nullptr;
            case Kind::TRUE_VALUE:
                return true;
            case Kind::FALSE_VALUE:
                return false;
            case Kind::STR: {
                py::object holder;
                return std::string(utf8_of(o, options.carry_surrogates, holder));
            }
            case Kind::INT: {
                int overflow = 0;
                long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
                if (!overflow) return static_cast<int64_t>(v);
                // Values from 2^63 to 2^64-1 overflow the signed read but fit here:
                // 9223372036854775808 is kept as unsigned. A larger value, or one below -2^63,
                // sets an OverflowError, which is cleared and replaced by the big integer or the
                // ValueError.
                unsigned long long u = PyLong_AsUnsignedLongLong(o);
                if (PyErr_Occurred()) {
                    PyErr_Clear();
                    if (options.exact_integers) return big_integer(int_digits(o));
                    throw ValueError("integer out of the 64-bit range");
                }
                return static_cast<uint64_t>(u);
            }
            case Kind::FLOAT:
                return PyFloat_AS_DOUBLE(o);
            case Kind::SEQUENCE: {
                Path::Enter guard(path, o);
                // Created as an array up front, so an empty list or tuple still gives an array.
                Value arr = Value::array();
                for_each_element(o, [&](py::handle item) { arr.push_back(convert(item)); });
                return arr;
            }
            case Kind::MAPPING: {
                Path::Enter guard(path, o);
                Value rec = Value::object();
                // Keys whose texts coincide fall on one member: {1: "a", "1": "b"} ends as "1"
                // holding "b".
                for_each_member(
                    o, [&](py::handle k, py::handle v) { rec[key_text(k, options.carry_surrogates)] = convert(v); });
                return rec;
            }
            case Kind::OTHER:
                break;
        }
        not_serializable(obj);
    }
};

struct ToText {
    Path path;
    std::string out;

    // Surrogates are let through in their three-byte form here; dumps_unicode() turns them back
    // when it decodes the whole buffer.
    void string(PyObject *s) {
        py::object holder;
        write_json_string(out, utf8_of(s, true, holder), false);
    }

    void write(py::handle obj) {
        PyObject *o = obj.ptr();
        switch (kind_of(o)) {
            case Kind::NONE:
                out += "null";
                return;
            case Kind::TRUE_VALUE:
                out += "true";
                return;
            case Kind::FALSE_VALUE:
                out += "false";
                return;
            case Kind::STR:
                string(o);
                return;
            case Kind::INT:
                out += int_digits(o);
                return;
            case Kind::FLOAT:
                out += float_text(PyFloat_AS_DOUBLE(o));
                return;
            case Kind::SEQUENCE: {
                Path::Enter guard(path, o);
                out += '[';
                // Separators are those of json.dumps by default, a space after comma and colon:
                // (1, 2) is written as [1, 2].
                bool first = true;
                for_each_element(o, [&](py::handle item) {
                    if (!first) out += ", ";
                    first = false;
                    write(item);
                });
                out += ']';
                return;
            }
            case Kind::MAPPING: {
                Path::Enter guard(path, o);
                out += '{';
                bool first = true;
                // No member is merged here: {1: "a", "1": "b"} writes the key "1" twice, unlike
                // the record that ToValue builds.
                for_each_member(o, [&](py::handle k, py::handle v) {
                    if (!first) out += ", ";
                    first = false;
                    if (PyUnicode_Check(k.ptr()))
                        string(k.ptr());
                    else
                        write_json_string(out, key_text(k, true), false);
                    out += ": ";
                    write(v);
                });
                out += '}';
                return;
            }
            case Kind::OTHER:
                break;
        }
        not_serializable(obj);
    }
};

}  // namespace

Value to_value(py::handle obj) {
    ToValue c;
    return c.convert(obj);
}

Value to_value(py::handle obj, const ToValueOptions &options) {
    ToValue c;
    c.options = options;
    return c.convert(obj);
}

py::str dumps_unicode(py::handle obj) {
    ToText t;
    t.write(obj);
    // Must use the handler that utf8_of() encoded with, or a carried surrogate would fail to
    // decode.
    PyObject *s = PyUnicode_DecodeUTF8(t.out.data(), static_cast<Py_ssize_t>(t.out.size()), "surrogatepass");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

namespace {

py::str text_str(const std::string &s, bool keep_surrogates) {
    if (keep_surrogates) return common::py_util::carried_str(s);
    // A byte 0xFF becomes U+DCFF. A carried surrogate would come out as three escaped bytes here,
    // ED A0 80 as U+DCED U+DCA0 U+DC80, so records holding such text need the keeping variant.
    PyObject *o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

py::object to_python_as(const Value &v, bool keep_surrogates) {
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
            return text_str(v.get_ref<const std::string &>(), keep_surrogates);
        case Value::value_t::array: {
            py::list out;
            for (const auto &item : v) out.append(to_python_as(item, keep_surrogates));
            return out;
        }
        case Value::value_t::object: {
            py::dict out;
            for (auto it = v.begin(); it != v.end(); ++it)
                out[text_str(it.key(), keep_surrogates)] = to_python_as(it.value(), keep_surrogates);
            return out;
        }
        default:
            // Big integers have no type tag of their own among the cases above, so they are
            // recognised here and rebuilt from their decimal digits without loss.
            if (is_big_integer(v)) {
                const std::string digits = big_integer_digits(v);
                PyObject *n = PyLong_FromString(digits.c_str(), nullptr, 10);
                if (!n) throw py::error_already_set();
                return py::reinterpret_steal<py::object>(n);
            }
            return py::bytes("");
    }
}

}  // namespace

py::object to_python(const Value &v) { return to_python_as(v, false); }

py::object to_python_keeping_surrogates(const Value &v) { return to_python_as(v, true); }

}  // namespace common::py_value
