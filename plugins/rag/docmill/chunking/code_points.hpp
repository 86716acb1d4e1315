// Character counts of the chunking engine: every size is in code points, and the
// splitter measures every piece at every level, so the count goes eight bytes at
// a time (the bytes that are not continuation bytes 10xxxxxx).
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace docmill::chunking {

inline size_t cp_count(std::string_view s) {
    size_t n = 0, i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        uint64_t continuation = (w >> 7) & ~(w >> 6) & 0x0101010101010101ULL;
        n += 8 - static_cast<size_t>((continuation * 0x0101010101010101ULL) >> 56);
    }
    for (; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace docmill::chunking
