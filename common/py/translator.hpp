// The one error translator of a module: common's error kinds onto the Python
// exception types of the same name, the host carriers back to the host's own
// exception, and (when the module offers the database client) the client's
// errors onto the module's DB-API exception classes. Registered module-local
// at import, so it is tried before any translator another module registers.
#pragma once

#include <string>

#include "common/py/pybind.hpp"

namespace common::py_util {

// Once, from the module's init.
void register_error_translator();

// Raises the error `p` holds as the Python exception the translator would give
// it, as a py::error_already_set, for code that must see the Python error
// before the call returns (to log it, say). An error the translator does not
// know is rethrown as it is.
[[noreturn]] void raise_translated(std::exception_ptr p);

// Creates the DB-API exception classes DatabaseError, OperationalError,
// InterfaceError, InFailedSqlTransaction and PoolError in `m` (their __module__
// is `module_name`) and maps common/pg's errors onto them: each raised
// instance carries `pgcode`, the SQLSTATE or None.
void add_database_errors(py::module_ &m, const std::string &module_name);

}  // namespace common::py_util
