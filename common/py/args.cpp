/*
 * Turns the Python arguments of a bound call into C++ values, and raises a Python exception when
 * one does not fit. The type checks meet in one function that compares the object with the wanted
 * kind and words the refusal; conversion follows only once the check has passed. Text crosses in
 * three ways: strict UTF-8, a lenient form that keeps lone surrogates and stray bytes, and the
 * file system's encoding for paths. No state is kept between calls, and whatever touches a Python
 * object needs the GIL.
 */
#include "common/py/args.hpp"

namespace common::py_util {

namespace {

const char *expected_name(ArgKind kind) {
    switch (kind) {
        case ArgKind::str:
            return "str";
        case ArgKind::int_:
            return "int";
        case ArgKind::dict:
            return "dict";
        case ArgKind::list:
            return "list";
        case ArgKind::exception:
            return "Exception";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return "?";
}

bool matches(PyObject *o, ArgKind kind) {
    switch (kind) {
        case ArgKind::str:
            return PyUnicode_CheckExact(o);
        case ArgKind::int_:
            return PyLong_CheckExact(o);
        case ArgKind::dict:
            return PyDict_CheckExact(o);
        case ArgKind::list:
            return PyList_CheckExact(o);
        case ArgKind::exception:
            // Accepts instances, not classes: ValueError("x") passes, the class ValueError does
            // not. KeyboardInterrupt() is refused too, as it derives from BaseException directly.
            return PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject *>(PyExc_Exception));
    }
    return false;
}

}  // namespace

std::string kind_name(py::handle obj) { return py::type::handle_of(obj).attr("__name__").cast<std::string>(); }

void raise_arg_type(const char *param, std::string_view expected, py::handle got) {
    throw py::type_error("argument '" + std::string(param) + "' must be " + std::string(expected) + ", not " +
                         kind_name(got));
}

// With none_ok, an int passed for a str parameter "name" gives "argument 'name' must be str or
// None, not int".
void check_arg(py::handle obj, const char *param, ArgKind kind, bool none_ok) {
    if (matches(obj.ptr(), kind)) return;
    if (none_ok && obj.is_none()) return;
    std::string expected = expected_name(kind);
    if (none_ok) expected += " or None";
    raise_arg_type(param, expected, obj);
}

std::string utf8_of(py::handle str) {
    Py_ssize_t size = 0;
    // The buffer belongs to the str object, so the bytes are copied out. Passing the size keeps
    // text after an embedded NUL.
    const char *data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
    if (!data) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(size));
}

std::string carried_utf8_of(py::handle str) {
    Py_ssize_t size = 0;
    if (const char *data = PyUnicode_AsUTF8AndSize(str.ptr(), &size))
        return std::string(data, static_cast<size_t>(size));
    // Only an encoding failure leads to the fallbacks; anything else, such as MemoryError,
    // propagates.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    // os.fsencode's form first (a name read from the disk gets its bytes back),
    // else the three-byte form of each surrogate.
    auto b = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(str.ptr(), "utf-8", "surrogateescape"));
    // surrogateescape covers U+DC80 to U+DCFF only. One surrogate outside that range makes the
    // whole string go through surrogatepass, so a U+DC80 beside a U+D800 becomes ED B2 80 instead
    // of the byte 80.
    if (!b) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        b = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(str.ptr(), "utf-8", "surrogatepass"));
    }
    if (!b) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

namespace {

// Length of the UTF-8 sequence at `i` when it is well formed, a surrogate's
// three-byte form included; 0 when the byte at `i` starts no such sequence.
size_t sequence_at(std::string_view s, size_t i, char32_t &cp) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    // The bounds test comes first, so a sequence cut off by the end of the input yields 0 without
    // reading past it.
    auto cont = [&](size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    // C0 and C1 are left out because they could only encode values below 0x80, which take one
    // byte. C3 A9 gives (3 << 6) | 0x29 = 0xE9.
    if (b0 >= 0xC2 && b0 <= 0xDF && cont(i + 1)) {
        cp = (char32_t(b0 & 0x1F) << 6) | (byte(i + 1) & 0x3F);
        return 2;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF && cont(i + 1) && cont(i + 2)) {
        cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
        // Refuses overlong forms such as E0 80 80, while ED A0 80 passes as U+D800. `cp` is
        // already written when 0 is returned, so callers must test the length first.
        return cp >= 0x800 ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
        cp = (char32_t(b0 & 0x07) << 18) | (char32_t(byte(i + 1) & 0x3F) << 12) | (char32_t(byte(i + 2) & 0x3F) << 6) |
             (byte(i + 3) & 0x3F);
        // The lower bound refuses overlong forms, the upper one F4 90 80 80, which would be
        // 0x110000.
        return cp >= 0x10000 && cp <= 0x10FFFF ? 4 : 0;
    }
    return 0;
}

}  // namespace

py::str carried_str(std::string_view bytes) {
    // A null error handler means strict decoding, so the loop below runs only for input that this
    // refuses.
    if (PyObject *s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr))
        return py::reinterpret_steal<py::str>(s);
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
    PyErr_Clear();
    std::u32string cps;
    // Every code point uses at least one byte, so the byte count is an upper bound.
    cps.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        char32_t cp = 0;
        size_t n = sequence_at(bytes, i, cp);
        if (n == 0) {
            // ASCII always decodes, so the byte here is 0x80 or above and lands in U+DC80 to
            // U+DCFF. Only one byte is consumed, and decoding resumes at the next: E2 82 41
            // becomes U+DCE2, U+DC82, "A".
            cps.push_back(0xDC00 + static_cast<unsigned char>(bytes[i]));
            n = 1;
        } else {
            cps.push_back(cp);
        }
        i += n;
    }
    // Copies the code points and accepts surrogates, which a strict decoder would refuse.
    PyObject *s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, cps.data(), static_cast<Py_ssize_t>(cps.size()));
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

std::string require_str(py::handle obj, const char *param) {
    check_arg(obj, param, ArgKind::str);
    return utf8_of(obj);
}

void refuse_nul(const std::string &text, const char *param) {
    if (text.find('\0') == std::string::npos) return;
    throw py::value_error(std::string(param) + ": A string literal cannot contain NUL (0x00) characters.");
}

void refuse_nul(const std::optional<std::string> &text, const char *param) {
    // An absent value has no text to check and passes.
    if (text) refuse_nul(*text, param);
}

std::optional<std::string> require_optional_str(py::handle obj, const char *param) {
    check_arg(obj, param, ArgKind::str, true);
    if (obj.is_none()) return std::nullopt;
    return utf8_of(obj);
}

static int64_t int64_of(py::handle obj) {
    int overflow = 0;
    // Overflow is reported through the flag, not as a Python exception, so the error is set here.
    // The flag is nonzero in either direction: 2**63 and -2**63 - 1 both raise.
    long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (overflow) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
        throw py::error_already_set();
    }
    return static_cast<int64_t>(v);
}

int64_t require_int(py::handle obj, const char *param) {
    check_arg(obj, param, ArgKind::int_);
    return int64_of(obj);
}

std::optional<int64_t> require_optional_int(py::handle obj, const char *param) {
    check_arg(obj, param, ArgKind::int_, true);
    if (obj.is_none()) return std::nullopt;
    return int64_of(obj);
}

py::dict require_dict(py::handle obj, const char *param) {
    check_arg(obj, param, ArgKind::dict);
    // Takes a new reference to the caller's own dict, not a copy, so changes made through it are
    // visible to the caller.
    return py::reinterpret_borrow<py::dict>(obj);
}

std::optional<py::dict> require_optional_dict(py::handle obj, const char *param) {
    check_arg(obj, param, ArgKind::dict, true);
    if (obj.is_none()) return std::nullopt;
    return py::reinterpret_borrow<py::dict>(obj);
}

py::list require_list(py::handle obj, const char *param) {
    check_arg(obj, param, ArgKind::list);
    return py::reinterpret_borrow<py::list>(obj);
}

std::string path_bytes(py::handle str) {
    py::object b = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(str.ptr()));
    if (!b) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

std::string read_path(py::handle obj, const char *param) {
    // Unlike check_arg, this admits subclasses of str. A pathlib.Path is refused, as it is not a
    // str.
    if (!PyUnicode_Check(obj.ptr())) raise_arg_type(param, "str", obj);
    return path_bytes(obj);
}

py::str path_str(const std::string &bytes) {
    PyObject *s = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

}  // namespace common::py_util
