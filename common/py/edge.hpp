// The edge kit every binding file of both modules uses: how to leave and enter
// the GIL, how Python errors cross C++ code and come back, and the few readers
// of Python values that must behave the same everywhere.
//
// What runs where:
// - A binding body runs on the caller's thread with the GIL. It reads its
//   arguments into C++ values (readers below), then runs the C++ work inside
//   `without_gil`, then converts the result back, with the GIL again.
// - C++ work that must call Python (a host callback, a port adapter) does so
//   only inside `call_python`, which takes the GIL for that call alone and
//   turns a Python exception into a carrier:
//     KeyboardInterrupt, SystemExit, CancelledError -> common::Interrupt (not a
//       std::exception: no ordinary-error guard can swallow it);
//     ValueError / RuntimeError / anything else -> common::HostErrorAs<ValueError>
//       / <RuntimeError> / common::HostError, keeping the original exception.
// - Back at the edge, `without_gil` raises an interrupt's original exception
//   again; a host error that reaches the module's translator is raised as its
//   original too. Nothing is turned into a result that was an interrupt.
// - No C++ lock is waited on with the GIL held: take locks inside `without_gil`.
//   A bound method whose signature has only C++ types may instead declare
//   `py::call_guard<py::gil_scoped_release>()`.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/errors.hpp"
#include "common/py/pybind.hpp"

namespace common::py_util {

// Debug builds stop here when the calling thread does not hold the GIL.
void assert_gil_held();

// Raises the host exception a carrier holds (with the GIL held). Repeatable:
// the same carrier may be raised again.
[[noreturn]] void raise_original(const std::exception_ptr &original);

// Inside `catch (py::error_already_set &)`: throws the matching carrier.
[[noreturn]] void throw_host_error(py::error_already_set &e);

// Runs `fn` with the GIL released; called with the GIL held. An interrupt that
// crossed C++ comes back as the original Python exception.
template <class F>
auto without_gil(F &&fn) -> decltype(fn()) {
    assert_gil_held();
    try {
        py::gil_scoped_release nogil;
        return fn();
    } catch (const Interrupt &i) {
        raise_original(i.original);
    }
}

// Runs `fn` with the GIL (taken for this call only; callable with or without
// it). Its Python exception leaves as a carrier (see above).
template <class F>
auto call_python(F &&fn) -> decltype(fn()) {
    py::gil_scoped_acquire gil;
    try {
        return fn();
    } catch (py::error_already_set &e) {
        throw_host_error(e);
    }
}

// Python's truth value of `obj` (bool(obj)); its failure propagates.
bool truthy(py::handle obj);

// type(obj).__name__: how every message names the kind of a value.
std::string type_name(py::handle obj);

// str(obj) as text; an object whose str() fails propagates its error.
std::string text_of(py::handle obj);

// Whether self.<name> is `function` bound to `self`: the method neither
// replaced on the instance nor overridden by a subclass or on the class, so
// C++ that would call it by name may run the code behind it instead. A
// missing attribute (or a null `function`) is not the method; any other
// failure of the lookup propagates. With the GIL.
bool is_own_method(py::handle self, const char *name, py::handle function);

// A str argument the way Python accepts one: str or a subclass of it. Anything
// else is TypeError "argument 'param' must be str, not T"; a lone surrogate is
// UnicodeEncodeError as str.encode() reports it (never a crash).
std::string read_str(py::handle obj, const char *param);
std::optional<std::string> read_optional_str(py::handle obj, const char *param);

// A vector of numbers: a one-dimensional float32 buffer as it is, anything with
// tolist() (numeric arrays) through that list, else any iterable of real
// numbers. str, bytes, bool items and non-numbers are TypeError.
using FloatVector = std::variant<std::vector<float>, std::vector<double>>;
FloatVector read_float_vector(py::handle obj);
// The same, always as doubles.
std::vector<double> read_double_vector(py::handle obj);

}  // namespace common::py_util
