// Where a chunk cut from joined page texts starts, and which page span holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace docmill::chunking {

// The code-point offset of the chunk's first occurrence in full_text: the trimmed
// chunk, else its first ten words joined by single spaces; nullopt when neither occurs.
std::optional<size_t> find_chunk_offset(const std::string &chunk_text, const std::string &full_text);

// A span key (start, end), end exclusive; nullopt stands for a key that is not a
// pair of integers.
using SpanKey = std::optional<std::pair<int64_t, int64_t>>;

struct SpanChoice {
    std::optional<size_t> entry;  // index of the winning entry in visiting order
    bool failed = false;          // an unreadable key was reached before a winner
};

// The first entry, in order, whose span holds the offset.
SpanChoice choose_span(size_t offset, const std::vector<SpanKey> &keys);

}  // namespace docmill::chunking
