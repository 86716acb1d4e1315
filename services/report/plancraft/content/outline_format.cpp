/*
 * Rebuilds report text as an outline in one pass over its lines. Each line is stripped, its old
 * indentation picks a marker and level if it starts with a Hangul syllable and has no marker yet,
 * and the level carries over to the lines that are left unmarked.
 */
#include "services/report/plancraft/content/outline_format.hpp"

#include <string_view>

#include "common/text.hpp"

namespace plancraft::content {

namespace {

// Whole syllables from 가 to 힣 only; a single letter such as ㄱ does not count.
bool is_syllable(char32_t c) { return c >= 0xAC00 && c <= 0xD7A3; }

// The first two or three code points of a trimmed line.
char32_t cp_at(std::string_view s, size_t index) {
    size_t pos = 0;
    char32_t c = 0;
    for (size_t i = 0; i <= index; ++i) {
        if (pos >= s.size()) return 0;
        c = common::text::next_cp(s, pos);
    }
    return c;
}

// Steps back over UTF-8 continuation bytes; start receives the character's byte offset, so the
// caller can erase all three bytes of "。".
char32_t last_cp(std::string_view s, size_t &start) {
    start = s.size();
    if (start == 0) return 0;
    do {
        --start;
    } while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80);
    size_t pos = start;
    return common::text::next_cp(s, pos);
}

// "^[□❍\-]\s" or "^[가-힣]\.\s": the line already carries its marker.
bool has_marker(std::string_view line) {
    // cp_at gives 0 past the end, so a lone "-" is no marker, nor is "-5%".
    char32_t first = cp_at(line, 0), second = cp_at(line, 1);
    if ((first == U'□' || first == U'❍' || first == U'-') && second && common::text::is_space(second)) return true;
    char32_t third = cp_at(line, 2);
    return is_syllable(first) && second == U'.' && third && common::text::is_space(third);
}

}  // namespace

std::string enforce_formatting(const std::string &content, const std::string &user_global_prompt) {
    if (user_global_prompt.empty() || content.empty()) return content;
    std::string out;
    int level = 0;
    size_t begin = 0;
    while (true) {
        size_t end = content.find('\n', begin);
        std::string_view raw(content.data() + begin, (end == std::string::npos ? content.size() : end) - begin);
        if (begin) out += '\n';

        size_t indent = 0, pos = 0;
        // Counts white-space characters, not bytes or columns: a tab is one.
        while (pos < raw.size()) {
            size_t next = pos;
            if (!common::text::is_space(common::text::next_cp(raw, next))) break;
            ++indent;
            pos = next;
        }
        std::string line(common::text::strip(raw));
        if (!line.empty()) {
            // Other lines keep their wording and take the level of the last line marked here:
            // after "  개요" becomes "    ❍ 개요", a following "- 항목" also gets four spaces.
            if (!has_marker(line) && is_syllable(cp_at(line, 0))) {
                const char *marker = "□ ";
                level = 0;
                if (indent >= 5) {
                    marker = "- ";
                    level = 2;
                } else if (indent >= 1) {
                    marker = "❍ ";
                    level = 1;
                }
                line = marker + line;
                size_t start = 0;
                char32_t last = last_cp(line, start);
                // "매출 10%" gains a full stop, and "확대。" ends in "." instead.
                if (!is_syllable(last)) {
                    // The trimmed line ends in no white space: "[.。]\s*$" is its last character.
                    if (last == U'.' || last == U'。') line.erase(start);
                    line += '.';
                }
            }
            for (int i = 0; i < level; ++i) out += "    ";
            out += line;
        }
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    return out;
}

}  // namespace plancraft::content
