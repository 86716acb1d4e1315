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

void check_arg(py::handle obj, const char *param, ArgKind kind, bool none_ok) {
    if (matches(obj.ptr(), kind)) return;
    if (none_ok && obj.is_none()) return;
    std::string expected = expected_name(kind);
    if (none_ok) expected += " or None";
    raise_arg_type(param, expected, obj);
}

std::string utf8_of(py::handle str) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
    if (!data) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(size));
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
    if (text) refuse_nul(*text, param);
}

std::optional<std::string> require_optional_str(py::handle obj, const char *param) {
    check_arg(obj, param, ArgKind::str, true);
    if (obj.is_none()) return std::nullopt;
    return utf8_of(obj);
}

static int64_t int64_of(py::handle obj) {
    int overflow = 0;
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

std::optional<py::list> require_optional_list(py::handle obj, const char *param) {
    check_arg(obj, param, ArgKind::list, true);
    if (obj.is_none()) return std::nullopt;
    return py::reinterpret_borrow<py::list>(obj);
}

py::object require_exception(py::handle obj, const char *param) {
    check_arg(obj, param, ArgKind::exception);
    return py::reinterpret_borrow<py::object>(obj);
}

}  // namespace common::py_util
