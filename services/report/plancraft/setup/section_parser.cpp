#include "services/report/plancraft/setup/section_parser.hpp"

#include "common/text.hpp"

namespace plancraft::setup {

namespace {

using common::text::is_decimal;
using common::text::is_space;

bool is_hangul_syllable(char32_t c) { return c >= 0xAC00 && c <= 0xD7A3; }
bool is_roman(char32_t c) { return c == U'I' || c == U'V' || c == U'X'; }

// The line as code points. `$` of the heading patterns may match only at the
// very end (the line is trimmed, so it never ends in a line feed), and `.`
// crosses anything but a line feed.
class HeaderMatcher {
  public:
    explicit HeaderMatcher(const std::u32string &s) : s_(s), n_(s.size()) {
        // The optional leader tail: white space, then three or more of one of
        // ".", "-", "=" reaching the end. Positions where the tail may start
        // form [tail_from_, n_ - 3]; the end itself always qualifies.
        if (n_ >= 3) {
            char32_t x = s_[n_ - 1];
            if (x == U'.' || x == U'-' || x == U'=') {
                size_t a = n_;
                while (a > 0 && s_[a - 1] == x) --a;
                if (n_ - a >= 3) {
                    size_t ws = a;
                    while (ws > 0 && is_space(s_[ws - 1])) --ws;
                    tail_from_ = ws;
                    has_tail_ = true;
                }
            }
        }
        // next_lf_[i]: the first line feed at or after i. Lines from the
        // splitter never hold one; only a direct caller's text may.
        if (s_.find(U'\n') != std::u32string::npos) {
            next_lf_.assign(n_ + 1, n_);
            for (size_t i = n_; i-- > 0;) next_lf_[i] = s_[i] == U'\n' ? i : next_lf_[i + 1];
        }
    }

    size_t next_lf(size_t p) const { return next_lf_.empty() ? n_ : next_lf_[p]; }

    // Where the lazy body `.*?` that starts at p may stop: the smallest q >= p
    // whose rest is the tail (or empty) with no line feed in [p, q).
    std::optional<size_t> body_end(size_t p) const {
        if (has_tail_ && p + 3 <= n_) {
            size_t q = std::max(p, tail_from_);
            if (q + 3 <= n_ && next_lf(p) >= q) return q;
            if (q + 3 <= n_) return std::nullopt;  // a line feed before the tail blocks the end too
        }
        if (next_lf(p) >= n_) return n_;
        return std::nullopt;
    }

    size_t spaces_from(size_t x) const {
        size_t w = x;
        while (w < n_ && is_space(s_[w])) ++w;
        return w - x;
    }

    // Tries the prefix ends `x + w` for w from the longest white-space run down
    // to none, as the greedy `\s*` backtracks.
    std::optional<size_t> after_spaces(size_t x) const {
        for (size_t w = spaces_from(x) + 1; w-- > 0;)
            if (auto q = body_end(x + w)) return q;
        return std::nullopt;
    }

    // `mark+ \.? \s*` with greedy backtracking over the marks and the dot.
    template <class IsMark>
    std::optional<size_t> marks_dot_spaces(IsMark is_mark, size_t max_marks) const {
        size_t d = 0;
        while (d < n_ && d < max_marks && is_mark(s_[d])) ++d;
        for (; d >= 1; --d) {
            if (d < n_ && s_[d] == U'.')
                if (auto q = after_spaces(d + 1)) return q;
            if (auto q = after_spaces(d)) return q;
        }
        return std::nullopt;
    }

    std::optional<size_t> group_end() const {
        if (n_ == 0) return std::nullopt;
        char32_t c = s_[0];
        if (is_decimal(c)) return marks_dot_spaces([](char32_t ch) { return is_decimal(ch); }, n_);
        if (is_hangul_syllable(c)) return marks_dot_spaces([](char32_t ch) { return is_hangul_syllable(ch); }, 1);
        if (c == U'#') {
            size_t h = 0;
            while (h < n_ && h < 6 && s_[h] == U'#') ++h;
            for (; h >= 1; --h)
                if (auto q = after_spaces(h)) return q;
            return std::nullopt;
        }
        if (is_roman(c)) return marks_dot_spaces(is_roman, n_);
        if (c == U'(') {
            size_t close = 1;
            while (close < n_ && s_[close] != U')') ++close;
            if (close >= n_ || close < 2) return std::nullopt;
            return after_spaces(close + 1);
        }
        return std::nullopt;
    }

  private:
    const std::u32string &s_;
    size_t n_;
    bool has_tail_ = false;
    size_t tail_from_ = 0;
    std::vector<size_t> next_lf_;
};

std::string header_text(const std::u32string &cps, size_t end) {
    std::string group = common::text::from_u32(std::u32string_view(cps).substr(0, end));
    std::string_view g = common::text::strip(group);
    // One final run of full stops goes, with the white space before it.
    if (!g.empty() && g.back() == '.') {
        size_t cut = g.size();
        while (cut > 0 && g[cut - 1] == '.') --cut;
        std::string_view head = common::text::rstrip(g.substr(0, cut));
        return std::string(head);
    }
    return std::string(g);
}

}  // namespace

std::optional<std::string> detect_section_header(std::string_view line) {
    std::string_view trimmed = common::text::strip(line);
    if (trimmed.empty()) return std::nullopt;
    size_t pos = 0;
    char32_t first = common::text::next_cp(trimmed, pos);
    if (!is_decimal(first) && !is_hangul_syllable(first) && first != U'#' && !is_roman(first) && first != U'(')
        return std::nullopt;
    std::u32string cps = common::text::to_u32(trimmed);
    HeaderMatcher matcher(cps);
    auto end = matcher.group_end();
    if (!end) return std::nullopt;
    return header_text(cps, *end);
}

void ParsedSections::store(const std::string &header, std::string text) {
    auto it = index_.find(header);
    if (it != index_.end()) {
        entries_[it->second].second = std::move(text);
        return;
    }
    index_.emplace(header, entries_.size());
    entries_.emplace_back(header, std::move(text));
}

ParsedSections parse_text_content(std::string_view content) {
    ParsedSections sections;
    std::optional<std::string> current;
    std::string body;  // body lines joined by "\n" as they arrive
    auto flush = [&] {
        if (current && !body.empty()) sections.store(*current, std::string(common::text::strip(body)));
    };
    size_t start = 0;
    while (start <= content.size()) {
        size_t lf = content.find('\n', start);
        if (lf == std::string_view::npos) lf = content.size();
        std::string_view line = common::text::strip(content.substr(start, lf - start));
        if (auto header = detect_section_header(line)) {
            flush();
            current = std::move(header);
            body.clear();
        } else if (!line.empty()) {
            if (!body.empty()) body += '\n';
            body.append(line);
        }
        start = lf + 1;
    }
    flush();
    return sections;
}

}  // namespace plancraft::setup
