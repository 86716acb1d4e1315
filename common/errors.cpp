#include "common/errors.hpp"

#include <cstring>

#include "common/text.hpp"

namespace common {

std::string errno_message(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }

std::string errno_message(int err, const std::string &path) { return errno_message(err) + ": " + text::repr(path); }

}  // namespace common
