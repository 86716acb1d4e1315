// The failure path of the report's save steps: an ordinary exception is
// logged through the object's logger with the step's prefix and raised again.
#pragma once

#include <exception>

#include "common/errors.hpp"
#include "common/py/pybind.hpp"
#include "common/py/translator.hpp"

namespace plancraft::bind {

// Runs `body`; C++ and pybind11 errors leave as their Python exceptions. An
// Exception is logged as `prefix` + its text by self.logger.error and raised
// again; interrupts and exits pass unlogged.
template <class Body>
auto logging_failure(py::handle self, const char *prefix, Body &&body) -> decltype(body()) {
    try {
        try {
            return body();
        } catch (const common::Error &) {
            common::py_util::raise_translated(std::current_exception());
        } catch (py::builtin_exception &e) {
            e.set_error();
            throw py::error_already_set();
        }
    } catch (py::error_already_set &e) {
        if (common::py_util::is_interrupt(e) || !e.matches(PyExc_Exception)) throw;
        self.attr("logger").attr("error")(prefix + common::py_util::str_of(e.value()));
        throw;
    }
}

}  // namespace plancraft::bind
