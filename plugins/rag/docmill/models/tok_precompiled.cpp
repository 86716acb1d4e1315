/*
 * Replaces characters of UTF-8 text by looking them up in a byte trie whose leaves are positions
 * in one block of zero-terminated strings. The constructor cuts the blob into those two parts,
 * normalize() walks the text cluster by cluster, and transform() answers each lookup with a
 * pointer into the block. That pointer lives only as long as the map, so normalize() copies from
 * it at once.
 */
#include "plugins/rag/docmill/models/tok_precompiled.hpp"

#include <cstring>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/models/tok_unicode.hpp"

namespace docmill::models::tok {
namespace {

// darts-clone unit layout.
inline bool has_leaf(uint32_t unit) { return (unit >> 8) & 1u; }
inline uint32_t value(uint32_t unit) { return unit & ((1u << 31) - 1); }
// Bit 31 stays in the label, so a unit with that bit set never equals a text byte and ends the
// walk.
inline uint32_t label(uint32_t unit) { return unit & ((1u << 31) | 0xFFu); }
// Bit 9 scales the offset by 256: unit 0x600 has 1 in its upper bits and bit 9 set, giving 1 << 8
// = 256.
inline uint32_t offset(uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }

}  // namespace

PrecompiledCharsMap::PrecompiledCharsMap(std::string blob) {
    if (blob.size() < 4) throw common::ValueError("precompiled character map is truncated");
    uint32_t trie_size = 0;
    std::memcpy(&trie_size, blob.data(), 4);
    // The size check above keeps blob.size() - 4 from wrapping below zero; refusing zero lets
    // transform() read array_[0] unchecked.
    if (trie_size % 4 != 0 || trie_size > blob.size() - 4 || trie_size == 0)
        throw common::ValueError("precompiled character map has a bad trie size");
    array_.resize(trie_size / 4);
    std::memcpy(array_.data(), blob.data() + 4, trie_size);
    normalized_ = blob.substr(4 + trie_size);
}

const char *PrecompiledCharsMap::transform(std::string_view chunk, size_t &length) const {
    size_t node = 0;
    uint32_t unit = array_[0];
    node ^= offset(unit);
    for (size_t i = 0; i < chunk.size(); ++i) {
        auto c = static_cast<unsigned char>(chunk[i]);
        if (c == 0) break;
        node ^= c;
        if (node >= array_.size()) return nullptr;
        unit = array_[node];
        if (label(unit) != c) return nullptr;
        node ^= offset(unit);
        if (node >= array_.size()) return nullptr;
        // The walk stops at the first leaf, so a short rule hides longer ones that begin with it.
        if (has_leaf(unit)) {
            uint32_t v = value(array_[node]);
            if (v >= normalized_.size()) return nullptr;
            const char *s = normalized_.data() + v;
            length = strnlen(s, normalized_.size() - v);
            return s;
        }
    }
    return nullptr;
}

bool PrecompiledCharsMap::maps_to_itself(std::string_view ch) const {
    size_t len = 0;
    const char *rep = transform(ch, len);
    return !rep || std::string_view(rep, len) == ch;
}

std::string PrecompiledCharsMap::normalize(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    std::basic_string<size_t> graphemes;
    grapheme_lengths(text, graphemes);
    size_t pos = 0;
    for (size_t glen : graphemes) {
        std::string_view g = text.substr(pos, glen);
        pos += glen;
        size_t len = 0;
        // Short clusters are mapped whole by their first matching rule; longer
        // ones (and clusters no rule starts) character by character.
        if (g.size() < 6) {
            // A rule matching only the start of the cluster still replaces all of it.
            if (const char *rep = transform(g, len)) {
                out.append(rep, len);
                continue;
            }
        }
        size_t cpos = 0;
        while (cpos < g.size()) {
            size_t start = cpos;
            common::text::next_cp(g, cpos);
            std::string_view ch = g.substr(start, cpos - start);
            if (const char *rep = transform(ch, len))
                out.append(rep, len);
            else
                out.append(ch);
        }
    }
    return out;
}

}  // namespace docmill::models::tok
