/*
 * Carries Python exceptions through C++ code and back, and reads Python values into C++ ones. An
 * exception leaving Python is wrapped in a carrier that keeps the original as an exception_ptr,
 * and later that pointer is rethrown to give Python the same error. The value readers check the
 * type first, then convert, and a failing Python call surfaces as py::error_already_set.
 */
#include "common/py/edge.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/py/args.hpp"

namespace common::py_util {

void assert_gil_held() {
#ifndef NDEBUG
    if (!PyGILState_Check()) {
        std::fputs("binding edge: the GIL is not held where it must be\n", stderr);
        std::abort();
    }
#endif
}

void raise_original(const std::exception_ptr &original) {
    try {
        // Rethrowing is how the typed exception is reached through the pointer; one that is not a
        // Python error passes on unchanged.
        std::rethrow_exception(original);
    } catch (py::error_already_set &e) {
        // A fresh error object each time, so a carrier raised twice stays valid.
        PyErr_Restore(e.type().inc_ref().ptr(), e.value().inc_ref().ptr(), e.trace().inc_ref().ptr());
        throw py::error_already_set();
    }
}

void throw_host_error(py::error_already_set &e) {
    // Taken before str_of runs, because inside the nested catch below current_exception would name
    // the str() failure instead.
    std::exception_ptr original = std::current_exception();
    if (is_interrupt(e)) throw Interrupt{original};
    std::string message;
    try {
        message = str_of(e.value());
    } catch (py::error_already_set &) {
        message = e.what();
    }
    // Subclasses match too, so a UnicodeDecodeError travels as HostErrorAs<ValueError>.
    if (e.matches(PyExc_ValueError)) throw HostErrorAs<ValueError>(message, original);
    if (e.matches(PyExc_RuntimeError)) throw HostErrorAs<RuntimeError>(message, original);
    throw HostError(message, original);
}

bool truthy(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

std::string type_name(py::handle obj) { return kind_name(obj); }

std::string text_of(py::handle obj) {
    // A str subclass is read by its characters, without running its own __str__.
    if (PyUnicode_Check(obj.ptr())) return utf8_of(obj);
    py::str s(py::reinterpret_borrow<py::object>(obj));
    return utf8_of(s);
}

bool is_own_method(py::handle self, const char *name, py::handle function) {
    if (!function) return false;
    PyObject *found = PyObject_GetAttrString(self.ptr(), name);
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        // The AttributeError must be cleared, or it would stay pending while false is returned.
        PyErr_Clear();
        return false;
    }
    py::object bound = py::reinterpret_steal<py::object>(found);
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == function.ptr() &&
           PyMethod_GET_SELF(bound.ptr()) == self.ptr();
}

std::string read_str(py::handle obj, const char *param) {
    if (!PyUnicode_Check(obj.ptr())) raise_arg_type(param, "str", obj);
    return utf8_of(obj);
}

std::optional<std::string> read_optional_str(py::handle obj, const char *param) {
    if (obj.is_none()) return std::nullopt;
    if (!PyUnicode_Check(obj.ptr())) raise_arg_type(param, "str or None", obj);
    return utf8_of(obj);
}

namespace {

bool has_tolist(py::handle obj) { return PyObject_HasAttrString(obj.ptr(), "tolist") == 1; }

std::vector<double> numbers_of(py::handle obj) {
    py::object seq = has_tolist(obj) ? obj.attr("tolist")() : py::reinterpret_borrow<py::object>(obj);
    std::vector<double> out;
    if (PyList_Check(seq.ptr()) || PyTuple_Check(seq.ptr())) out.reserve(py::len(seq));
    for (py::handle item : py::iter(seq)) {
        PyObject *p = item.ptr();
        // bool is tested first because it is a subclass of int and would pass as 1 or 0.
        if (PyBool_Check(p) || !(PyFloat_Check(p) || PyLong_Check(p) || PyNumber_Check(p)))
            throw py::type_error("a vector item must be a number, not " + type_name(item));
        double v = PyFloat_AsDouble(p);
        // -1.0 is also a valid item, so only a pending error marks a failure.
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        out.push_back(v);
    }
    return out;
}

// Both types would otherwise iterate; b"\x01\x02" would read as 1.0, 2.0.
void refuse_text(py::handle obj) {
    if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()))
        throw py::type_error("a vector must be a sequence of numbers, not " + type_name(obj));
}

}  // namespace

FloatVector read_float_vector(py::handle obj) {
    refuse_text(obj);
    if (PyObject_CheckBuffer(obj.ptr())) {
        py::buffer buf = py::reinterpret_borrow<py::buffer>(obj);
        py::buffer_info info = buf.request();
        // Only adjacent floats can be copied as one range. Every second item of a float32 array
        // has stride 8, so it goes through numbers_of and comes back as doubles.
        if (info.ndim == 1 && info.format == py::format_descriptor<float>::format() &&
            info.strides[0] == sizeof(float)) {
            const float *data = static_cast<const float *>(info.ptr);
            return std::vector<float>(data, data + info.shape[0]);
        }
    }
    return numbers_of(obj);
}

std::vector<double> read_double_vector(py::handle obj) {
    refuse_text(obj);
    return numbers_of(obj);
}

}  // namespace common::py_util
