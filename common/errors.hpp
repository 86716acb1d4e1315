// The small set of error kinds C++ code throws; each module's translator maps
// them onto the Python exception types of the same name.
#pragma once

#include <exception>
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
struct GeneralError : Error {
    using Error::Error;
};  // Python Exception itself, where the base class is what is raised
struct ZeroDivisionError : Error {
    using Error::Error;
};  // Python ZeroDivisionError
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

// A request to stop (KeyboardInterrupt, SystemExit, asyncio.CancelledError)
// raised by a host callback, on its way back to the caller. Deliberately not a
// std::exception: no "ordinary error" guard (`catch (const std::exception &)`)
// can swallow it. The binding edge raises `original` again unchanged.
struct Interrupt {
    std::exception_ptr original;
};

// What every host-error carrier has: the original exception of the host (a
// Python exception), which the binding edge raises again instead of a copy.
struct HostErrorOrigin {
    std::exception_ptr original;
};

// An ordinary error raised by a host callback, carried through C++ code as the
// error kind `Base` (so the logic's guards see ValueError as ValueError) with
// the host's own exception kept for the caller.
template <class Base>
struct HostErrorAs : Base, HostErrorOrigin {
    HostErrorAs(const std::string &message, std::exception_ptr original)
        : Base(message), HostErrorOrigin{std::move(original)} {}
};
using HostError = HostErrorAs<Error>;

// Python's text of an OSError for `err` on `path`: "[Errno 2] No such file or
// directory: '/x'" (the path as repr() shows it).
std::string errno_message(int err, const std::string &path);
// The same without a file name: "[Errno 32] Broken pipe".
std::string errno_message(int err);
// Throws Python's error for `err` on `path` with errno_message's text:
// NotFoundError for ENOENT, PermissionError for EACCES and EPERM, OSError else.
[[noreturn]] void throw_os_error(int err, const std::string &path);

}  // namespace common
