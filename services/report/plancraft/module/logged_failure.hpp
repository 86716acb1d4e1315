// The one failure path of plancraft's doors. A door's body may fail with a
// C++ error (common's kinds, a host carrier from call_python, an interrupt)
// or a Python one; `translated` turns every such failure into the Python
// exception the module's translator gives it, so a handler sees the same
// error object that the caller will. `logged_failure` adds what the report's
// stages do with their failures: the line "<prefix><str(e)>" through
// self.logger.error (looked up at the time of the failure), then the error
// raised again or a fallback answered. Interrupts and exits (KeyboardInterrupt,
// SystemExit, CancelledError) are never logged nor turned into a fallback.
#pragma once

#include <exception>
#include <string>

#include "common/py/pybind.hpp"
#include "common/py/translator.hpp"

namespace plancraft::bind {

// Runs `body`; any failure leaves as its Python exception.
template <class Body>
auto translated(Body &&body) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set &) {
        throw;
    } catch (py::builtin_exception &e) {
        e.set_error();
        throw py::error_already_set();
    } catch (...) {
        common::py_util::raise_translated(std::current_exception());
    }
}

// An ordinary failure: an Exception, neither an interrupt nor an exit.
inline bool is_ordinary(const py::error_already_set &e) {
    return !common::py_util::is_interrupt(e) && e.matches(PyExc_Exception);
}

// How a door reports a failure: the prefix of its log line, and whether the
// stack trace goes to standard error after it (as the host prints an
// exception it caught).
struct Failure {
    Failure(const char *prefix, bool trace = false) : prefix(prefix), trace(trace) {}  // NOLINT: a prefix is a Failure
    const char *prefix;
    bool trace;
};

// Prints a caught error's trace to standard error, as the host prints an
// exception it caught. An error raised in C++ carries no traceback object.
inline void print_trace(const py::error_already_set &e) {
    py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object(py::none());
    common::py_util::import_cached("traceback").attr("print_exception")(e.type(), e.value(), trace);
}

// The same for a failure a stage caught, as its Python exception. With the GIL.
inline void print_trace(const std::exception_ptr &error) {
    try {
        common::py_util::raise_translated(error);
    } catch (py::error_already_set &e) {
        print_trace(e);
    } catch (...) {
        // A failure the translator does not know has no Python trace to print.
    }
}

// Writes "<prefix><str(e)>" through self.logger.error, then the trace when asked.
inline void log_failure(py::handle self, const Failure &how, const py::error_already_set &e) {
    self.attr("logger").attr("error")(std::string(how.prefix) + common::py_util::str_of(e.value()));
    if (how.trace) print_trace(e);
}

// Runs `body`; an ordinary failure is logged and raised again.
template <class Body>
auto logged_failure(py::handle self, const Failure &how, Body &&body) -> decltype(body()) {
    try {
        return translated(body);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        log_failure(self, how, e);
        throw;
    }
}

// Runs `body`; an ordinary failure is logged and `fallback(e)` answered instead.
template <class Body, class Fallback>
auto logged_failure(py::handle self, const Failure &how, Body &&body, Fallback &&fallback) -> decltype(body()) {
    try {
        return translated(body);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        log_failure(self, how, e);
        return fallback(e);
    }
}

}  // namespace plancraft::bind
