/*
 * Traces a chunk back to its page: find_chunk_offset gives its place in the joined text, and
 * choose_span picks the span that holds a given offset.
 */
#include "plugins/rag/docmill/chunking/page_lookup.hpp"

#include "common/text.hpp"

namespace docmill::chunking {

namespace text = common::text;

std::optional<size_t> find_chunk_offset(const std::string &chunk_text, const std::string &full_text) {
    // A match of a whole UTF-8 needle starts on a code point, so the lowest byte
    // offset is also the lowest code-point offset.
    auto cp_offset = [&](size_t byte) { return text::cp_len(std::string_view(full_text).substr(0, byte)); };
    // A blank chunk trims to an empty needle, which find reports at 0, so the result is offset 0,
    // not nullopt.
    std::string_view trimmed = text::strip(chunk_text);
    size_t at = full_text.find(trimmed);
    if (at != std::string::npos) return cp_offset(at);
    std::vector<std::string> words = text::split(trimmed);
    if (words.empty()) return std::nullopt;
    std::string phrase;
    for (size_t k = 0; k < words.size() && k < 10; ++k) {
        if (k) phrase += ' ';
        phrase += words[k];
    }
    at = full_text.find(phrase);
    if (at != std::string::npos) return cp_offset(at);
    return std::nullopt;
}

SpanChoice choose_span(size_t offset, const std::vector<SpanKey> &keys) {
    SpanChoice choice;
    const auto off = static_cast<int64_t>(offset);
    for (size_t k = 0; k < keys.size(); ++k) {
        // An unreadable key ends the search at once, even if a later span holds the offset.
        if (!keys[k]) {
            choice.failed = true;
            return choice;
        }
        // With spans (0, 5) and (5, 9), offset 5 falls in the second.
        if (keys[k]->first <= off && off < keys[k]->second) {
            choice.entry = k;
            return choice;
        }
    }
    return choice;
}

}  // namespace docmill::chunking
