// Digests as lower-case hexadecimal text (hashlib's hexdigest()): MD5 for
// names and cache keys, never for security; SHA-256 where a digest stands
// for a text the database compares.
#pragma once

#include <string>
#include <string_view>

namespace common::md5 {

std::string hexdigest(std::string_view data);

}  // namespace common::md5

namespace common::sha256 {

std::string hexdigest(std::string_view data);

}  // namespace common::sha256
