// The "Precompiled" normaliser of SentencePiece models: a character map stored
// as a double-array trie (darts) over UTF-8 bytes plus a blob of replacement
// strings, applied grapheme by grapheme as the model tokenizers apply it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace docmill::models::tok {

class PrecompiledCharsMap {
  public:
    // `blob` is the decoded precompiled_charsmap. Throws common::ValueError when malformed.
    explicit PrecompiledCharsMap(std::string blob);

    std::string normalize(std::string_view text) const;
    // True when no rule starts with the character `ch` (one code point) or its rule gives it back.
    bool maps_to_itself(std::string_view ch) const;

  private:
    // The replacement of the shortest rule matching a prefix of `chunk`, or nullptr.
    const char *transform(std::string_view chunk, size_t &length) const;

    std::vector<uint32_t> array_;
    std::string normalized_;
};

}  // namespace docmill::models::tok
