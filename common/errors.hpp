// The small set of error kinds C++ code throws; each module's translator maps
// them onto the Python exception types of the same name.
#pragma once

#include <stdexcept>
#include <string>

namespace common {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ValueError : Error {
    using Error::Error;
};  // Python ValueError
struct TypeError : Error {
    using Error::Error;
};  // Python TypeError
struct KeyError : Error {
    using Error::Error;
};  // Python KeyError
struct NotFoundError : Error {
    using Error::Error;
};  // Python FileNotFoundError
struct OSError : Error {
    using Error::Error;
};  // Python OSError
struct PermissionError : Error {
    using Error::Error;
};  // Python PermissionError
struct RuntimeError : Error {
    using Error::Error;
};  // Python RuntimeError
struct RecursionError : RuntimeError {
    using RuntimeError::RuntimeError;
};  // Python RecursionError
struct TimeoutError : Error {
    using Error::Error;
};  // Python TimeoutError
struct CancelledError : Error {
    using Error::Error;
};  // asyncio.CancelledError
struct UnicodeDecodeError : ValueError {
    using ValueError::ValueError;
};
struct DatabaseError : Error {
    using Error::Error;
};  // driver-level failure
struct OperationalError : DatabaseError {
    using DatabaseError::DatabaseError;
};
struct InterfaceError : DatabaseError {
    using DatabaseError::DatabaseError;
};

}  // namespace common
