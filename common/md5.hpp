// MD5 digests as lower-case hexadecimal text (hashlib.md5(data).hexdigest()),
// for names and cache keys, never for security.
#pragma once

#include <string>
#include <string_view>

namespace common::md5 {

std::string hexdigest(std::string_view data);

}  // namespace common::md5
