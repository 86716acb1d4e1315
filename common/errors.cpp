/*
 * Builds Python-style OSError texts from an errno value, which also picks the exception type
 * thrown.
 */
#include "common/errors.hpp"

#include <cerrno>
#include <cstring>

#include "common/text.hpp"

namespace common {

std::string errno_message(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }

std::string errno_message(int err, const std::string &path) { return errno_message(err) + ": " + text::repr(path); }

void throw_os_error(int err, const std::string &path) {
    std::string message = errno_message(err, path);
    // NotFoundError and PermissionError do not derive from OSError here, so catching OSError
    // misses both.
    if (err == ENOENT) throw NotFoundError(message);
    if (err == EACCES || err == EPERM) throw PermissionError(message);
    throw OSError(message);
}

}  // namespace common
