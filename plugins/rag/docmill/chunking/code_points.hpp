// Character counts of the chunking engine: every size is in code points.
#pragma once

#include <string_view>

#include "common/text.hpp"

namespace docmill::chunking {

inline size_t cp_count(std::string_view s) { return common::text::cp_len(s); }

}  // namespace docmill::chunking
