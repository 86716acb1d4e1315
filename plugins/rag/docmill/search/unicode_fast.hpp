// Character tests of the search code with the common cases (ASCII, Hangul
// syllables) answered inline before asking ICU through common/text.
#pragma once

#include "common/text.hpp"

namespace docmill::search {

inline bool is_hangul_syllable(char32_t c) { return c >= 0xAC00 && c <= 0xD7A3; }

// re's \w on str.
inline bool is_word_char(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (is_hangul_syllable(c)) return true;
    return common::text::is_word(c);
}

inline bool is_word_or_hyphen(char32_t c) { return c == '-' || is_word_char(c); }

inline bool is_space_char(char32_t c) { return common::text::is_space(c); }

// common::text::next_cp with ASCII and well-formed three-byte sequences (all
// of Hangul) decoded inline; anything else goes to the shared decoder.
inline char32_t next_cp_fast(std::string_view s, size_t &pos) {
    unsigned char b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    if ((b0 & 0xF0) == 0xE0 && pos + 2 < s.size()) {
        unsigned char b1 = static_cast<unsigned char>(s[pos + 1]), b2 = static_cast<unsigned char>(s[pos + 2]);
        char32_t c = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
        // Continuation bytes, no overlong form, no surrogate.
        if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80 && c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
            pos += 3;
            return c;
        }
    }
    return common::text::next_cp(s, pos);
}

}  // namespace docmill::search
