// Name-based UUIDs (RFC 4122 version 5, SHA-1) with the same text form as
// Python's uuid.uuid5: lower-case hexadecimal in 8-4-4-4-12 groups.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace common::uuid {

using Bytes = std::array<uint8_t, 16>;

// The namespaces of RFC 4122, appendix C.
inline constexpr Bytes NAMESPACE_DNS = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                        0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
inline constexpr Bytes NAMESPACE_URL = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                        0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

Bytes uuid5(const Bytes &ns, std::string_view name);
std::string to_string(const Bytes &id);

// uuid5 over `name` (its bytes as given, normally UTF-8 text), in text form.
inline std::string uuid5_text(const Bytes &ns, std::string_view name) { return to_string(uuid5(ns, name)); }

}  // namespace common::uuid
