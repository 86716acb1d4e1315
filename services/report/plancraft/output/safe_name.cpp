/*
 * Filters a name one code point at a time, so a multi-byte syllable is kept or dropped whole.
 */
#include "services/report/plancraft/output/safe_name.hpp"

#include "common/text.hpp"

namespace plancraft::output {

std::string sanitize_filename(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    size_t pos = 0;
    while (pos < name.size()) {
        size_t start = pos;
        char32_t c = common::text::next_cp(name, pos);
        if (c == U' ') {
            out += '_';
        } else if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_' ||
                   c == U'-' || (c >= 0xAC00 && c <= 0xD7A3)) {
            // Copies the original bytes: "시장 분석(A)" gives "시장_분석A".
            out.append(name.substr(start, pos - start));
        }
    }
    // "!!!" falls back to "unnamed_section", but three spaces give "___".
    return out.empty() ? "unnamed_section" : out;
}

}  // namespace plancraft::output
