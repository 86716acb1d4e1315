#include "services/report/plancraft/content/section_cleanup.hpp"

#include <optional>
#include <vector>

#include "common/errors.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"

namespace plancraft::content {

namespace {

void collect_texts(const common::Value &v, std::vector<const std::string *> &out, int depth) {
    if (depth > common::NESTING_DEPTH_MAX) throw common::RecursionError("maximum recursion depth exceeded");
    if (v.is_string()) {
        if (!v.get_ref<const std::string &>().empty()) out.push_back(&v.get_ref<const std::string &>());
    } else if (v.is_object() || v.is_array()) {
        // Falsy list items are skipped and empty pieces dropped at every level,
        // so the nested joins come to one flat join of the non-empty texts.
        for (const auto &item : v) collect_texts(item, out, depth + 1);
    }
}

// Text carried from Python may hold bytes that are not UTF-8: a lone
// surrogate in its three-byte form, or a byte the file system's decoding
// escaped. A pattern's subject must be UTF-8, so while the heading patterns
// run each such byte stands for a private-use character of the last plane,
// which no pattern names and which "." takes as it takes the character it
// stands for. Text already using that block is left as it is.
constexpr char32_t STAND_IN_BASE = 0x10FF00;

bool uses_stand_in_block(std::string_view s) {
    for (size_t i = 0; i + 2 < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) == 0xF4 && static_cast<unsigned char>(s[i + 1]) == 0x8F &&
            (static_cast<unsigned char>(s[i + 2]) & 0xFC) == 0xBC)
            return true;
    return false;
}

std::optional<std::string> with_stand_ins(const std::string &text) {
    if (common::text::is_valid_utf8(text) || uses_stand_in_block(text)) return std::nullopt;
    std::string out;
    std::string_view rest(text);
    while (true) {
        size_t bad = common::text::utf8_invalid_at(rest);
        if (bad == std::string_view::npos) break;
        out.append(rest.substr(0, bad));
        common::text::append_utf8(out, STAND_IN_BASE + static_cast<unsigned char>(rest[bad]));
        rest.remove_prefix(bad + 1);
    }
    out.append(rest);
    return out;
}

std::string without_stand_ins(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (i + 3 < text.size() && static_cast<unsigned char>(text[i]) == 0xF4 &&
            static_cast<unsigned char>(text[i + 1]) == 0x8F &&
            (static_cast<unsigned char>(text[i + 2]) & 0xFC) == 0xBC) {
            size_t pos = i;
            out += static_cast<char>(common::text::next_cp(text, pos) - STAND_IN_BASE);
            i = pos;
        } else {
            out += text[i++];
        }
    }
    return out;
}

bool is_space_at(std::string_view s, size_t pos, size_t &next) {
    next = pos;
    return common::text::is_space(common::text::next_cp(s, next));
}

}  // namespace

std::string extract_text_content(const common::Value &answer) {
    if (answer.is_string()) return answer.get<std::string>();
    std::vector<const std::string *> pieces;
    collect_texts(answer, pieces, 0);
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i) out += "\n\n";
        out += *pieces[i];
    }
    return out;
}

std::string remove_section_headers(const std::string &content, const std::string &section,
                                   const std::string &subsection, const std::string &product) {
    const std::string s = common::regex::escape(section);
    const std::string u = common::regex::escape(subsection);
    std::vector<std::string> patterns = {"###\\s*" + s + "/" + u + ".*?\\n", "#{1,6}\\s*" + s + "/" + u + ".*?\\n",
                                         s + "/" + u + ":.*?\\n", s + "/" + u + "\\n"};
    if (!subsection.empty()) {
        patterns.push_back(u + ":.*?\\n");
        patterns.push_back(u + "\\n");
    }
    if (!product.empty()) {
        const std::string p = common::regex::escape(product);
        for (const std::string &one :
             {"#{1,6}\\s*" + p + ".*?\\n", p + ":.*?\\n", p + "\\n", "^" + p + ".*?\\n", "\\n" + p + ".*?\\n"})
            patterns.push_back(one);
    }
    std::optional<std::string> stood_in = with_stand_ins(content);
    std::string result = stood_in ? *stood_in : content;
    for (const std::string &pattern : patterns)
        result = common::regex::Regex(pattern, common::regex::IGNORECASE).sub("", result);
    return stood_in ? without_stand_ins(result) : result;
}

std::string clean_answer(const std::string &content) {
    // 1. Brackets and braces.
    std::string a;
    a.reserve(content.size());
    for (char c : content)
        if (c != '{' && c != '}' && c != '[' && c != ']') a += c;

    // 2. "...": a quote, the text up to the next quote (never empty), white
    // space and a colon. Without the colon the next try starts at the closing
    // quote, which is the next quote anyway: every byte is looked at a bounded
    // number of times.
    std::string b;
    b.reserve(a.size());
    size_t i = 0;
    while (i < a.size()) {
        size_t open = a.find('"', i);
        if (open == std::string::npos) break;
        size_t close = a.find('"', open + 1);
        if (close == std::string::npos) break;
        if (close == open + 1) {
            b.append(a, i, close - i);
            i = close;
            continue;
        }
        size_t k = close + 1, next = k;
        while (k < a.size() && is_space_at(a, k, next)) k = next;
        if (k < a.size() && a[k] == ':') {
            b.append(a, i, open - i);
            i = k + 1;
        } else {
            b.append(a, i, close - i);
            i = close;
        }
    }
    b.append(a, i, std::string::npos);

    // 3. A white-space run with three or more line feeds: from its first line
    // feed to its last becomes one blank line (what the greedy pattern
    // "\n\s*\n\s*\n" takes from its leftmost start).
    std::string out;
    out.reserve(b.size());
    i = 0;
    while (i < b.size()) {
        size_t next = i;
        if (!is_space_at(b, i, next)) {
            out.append(b, i, next - i);
            i = next;
            continue;
        }
        size_t run_start = i, first_nl = std::string::npos, last_nl = 0, feeds = 0;
        while (i < b.size() && is_space_at(b, i, next)) {
            if (b[i] == '\n') {
                if (first_nl == std::string::npos) first_nl = i;
                last_nl = i;
                ++feeds;
            }
            i = next;
        }
        if (feeds >= 3) {
            out.append(b, run_start, first_nl - run_start);
            out += "\n\n";
            out.append(b, last_nl + 1, i - last_nl - 1);
        } else {
            out.append(b, run_start, i - run_start);
        }
    }
    return out;
}

}  // namespace plancraft::content
