#include "plugins/rag/docmill/graph/graph_text.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace docmill::graph {

namespace text = common::text;

namespace {

bool is_hangul_syllable(char32_t c) { return c >= 0xAC00 && c <= 0xD7A3; }
bool is_ascii_alnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string text_form(const Value &value) {
    if (value.is_string()) return value.get_ref<const std::string &>();
    return common::py_str(value);
}

// Lower-casing then filtering keeps a character only when its lower-case form
// holds one of the kept ones. Besides A-Z that is KELVIN SIGN (to "k") and
// LATIN CAPITAL LETTER I WITH DOT ABOVE (to "i" plus a combining dot, which
// the filter drops); Hangul syllables have no case. So the whole-text case
// mapping is not needed: a test checks this against it for every code point.
std::string normalize_search_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) {
        auto b = static_cast<unsigned char>(s[pos]);
        if (b < 0x80) {
            ++pos;
            if (b >= 'A' && b <= 'Z')
                out += static_cast<char>(b - 'A' + 'a');
            else if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9'))
                out += static_cast<char>(b);
            continue;
        }
        size_t start = pos;
        char32_t c = text::next_cp(s, pos);
        if (is_hangul_syllable(c))
            out.append(s.substr(start, pos - start));
        else if (c == 0x212A)
            out += 'k';
        else if (c == 0x0130)
            out += 'i';
    }
    return out;
}

std::string normalize_search_value(const Value &value) {
    if (!common::truthy(value)) return {};
    if (value.is_string()) return normalize_search_text(value.get_ref<const std::string &>());
    return normalize_search_text(text_form(value));
}

std::vector<std::string> query_terms(std::string_view query) {
    std::vector<std::string> terms;
    std::string run;
    size_t run_len = 0;
    auto flush = [&] {
        if (run_len >= 2 && std::find(terms.begin(), terms.end(), run) == terms.end()) terms.push_back(run);
        run.clear();
        run_len = 0;
    };
    size_t pos = 0;
    while (pos < query.size()) {
        size_t start = pos;
        char32_t c = text::next_cp(query, pos);
        if (is_ascii_alnum(c)) {
            run += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            ++run_len;
        } else if (is_hangul_syllable(c)) {
            run.append(query.substr(start, pos - start));
            ++run_len;
        } else {
            flush();
        }
    }
    flush();
    return terms;
}

bool graph_switch_on(const Value &settings) {
    if (!settings.is_object()) return false;
    auto it = settings.find("enable_rerirova");
    if (it == settings.end()) return false;
    if (it->is_string()) {
        std::string v = text::lower(it->get_ref<const std::string &>());
        return v == "true" || v == "yes" || v == "1" || v == "on" || v == "async";
    }
    return common::truthy(*it);
}

std::string_view base_name(std::string_view s) {
    size_t slash = s.rfind('/');
    return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

}  // namespace docmill::graph
