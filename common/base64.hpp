// Standard base64 (RFC 4648 alphabet, "=" padding).
#pragma once

#include <string>
#include <string_view>

namespace common {

std::string base64_encode(std::string_view bytes);

// As Python's b64decode reads it (validate=False): characters outside the
// alphabet are skipped, data after complete padding is ignored; a wrong
// padding or a lone trailing character throws common::ValueError.
std::string base64_decode(std::string_view text);

// Strict: line breaks are skipped, the first "=" ends the data, any other
// character outside the alphabet throws common::ValueError.
std::string base64_decode_strict(std::string_view text);

}  // namespace common
