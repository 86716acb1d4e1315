/*
 * Rates a text by simple rules and compares two texts by the cosine of their word counts or
 * embeddings. The structure and content scores start from a base of 0.35, add a fixed credit for
 * each sign of quality and cap the sum at 1.0. Heading checks walk the text with a small forward
 * cursor, while the other text scans decode code points or look at single bytes. The functions
 * share no state, so they can be called in any order.
 */
#include "plugins/rag/docmill/search/text_scores.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/search/unicode_fast.hpp"

namespace docmill::search {

namespace {

bool is_heading_digit(char32_t c) { return (c >= '0' && c <= '9') || (c >= 0xFF10 && c <= 0xFF19); }

// A cursor over code points that can look ahead without consuming.
struct Cursor {
    std::string_view s;
    size_t pos = 0;
    bool done() const { return pos >= s.size(); }
    // Decodes from a copy of the position, so the cursor stays put. Callers test done() first,
    // since there is nothing to decode at the end.
    char32_t peek() const {
        size_t p = pos;
        return next_cp_fast(s, p);
    }
    void next() { next_cp_fast(s, pos); }
    template <class Pred>
    size_t skip(Pred pred) {
        size_t n = 0;
        while (!done() && pred(peek())) {
            next();
            ++n;
        }
        return n;
    }
};

// ^(?:제\s*)?[0-9０-９]+[.\s]*{marker}\s+ — no backtracking is needed: each
// part stops at a character the next part cannot start with.
bool chapter_heading(std::string_view text, char32_t marker) {
    Cursor c{text};
    // "제 1 장 서론" passes: the prefix and its blank go here, then the digit, the blank, the marker
    // and the blank after it. "1장" alone fails because no blank follows the marker.
    if (!c.done() && c.peek() == U'제') {
        c.next();
        c.skip(is_space_char);
    }
    if (c.skip(is_heading_digit) == 0) return false;
    c.skip([](char32_t ch) { return ch == '.' || is_space_char(ch); });
    if (c.done() || c.peek() != marker) return false;
    c.next();
    return c.skip(is_space_char) > 0;
}

// ^[0-9０-９]+[.][0-9０-９]+[.]*\s+[^\n]+ : the title must start after at least
// one blank; \s+ may give back blanks, so any non-"\n" inside or after the blank run will do.
bool numbered_heading(std::string_view text) {
    // "1.2 Scope" passes; "1. Scope" fails for want of a digit after the dot, and "1.2.3 Scope"
    // fails because a digit stands where a dot or blank must follow.
    Cursor c{text};
    if (c.skip(is_heading_digit) == 0) return false;
    if (c.done() || c.peek() != '.') return false;
    c.next();
    if (c.skip(is_heading_digit) == 0) return false;
    c.skip([](char32_t ch) { return ch == '.'; });
    if (c.done() || !is_space_char(c.peek())) return false;
    c.next();
    for (; !c.done(); c.next())
        if (c.peek() != '\n') return true;
    return false;
}

bool sentence_end(char ch) { return ch == '.' || ch == '!' || ch == '?'; }

bool stray_script(char32_t c) {
    return c == 0x0561 || (c >= 0x0B80 && c <= 0x0BFF) || (c >= 0x0980 && c <= 0x09FF) ||
           (c >= 0x0D00 && c <= 0x0D7F) || (c >= 0x0800 && c <= 0x0815);
}

// The same range as the jamo stop pattern in tokenizer.cpp: single letters, not composed syllables
// such as 가.
bool loose_jamo(char32_t c) { return c >= 0x3131 && c <= 0x3163; }

// Punctuation is deleted, not turned into a blank, so "a,b" becomes the one word "ab". Characters
// that stay are copied as their original bytes from the lower-cased text.
std::vector<std::string> similarity_words(std::string_view text) {
    std::string lowered = common::text::lower(text);
    std::string kept;
    kept.reserve(lowered.size());
    for (size_t i = 0; i < lowered.size();) {
        size_t start = i;
        char32_t c = next_cp_fast(lowered, i);
        if (is_word_char(c) || is_space_char(c)) kept.append(lowered, start, i - start);
    }
    return common::text::split(kept);
}

}  // namespace

double structure_score(std::string_view text) {
    double score = 0.35;
    // At most one heading credit is given, the strongest form first. "1.2 Scope" scores 0.35 +
    // 0.25 = 0.60.
    if (chapter_heading(text, U'장'))
        score += 0.45;
    else if (chapter_heading(text, U'절'))
        score += 0.35;
    else if (numbered_heading(text))
        score += 0.25;
    if (text.find("\n\n") != std::string_view::npos) score += 0.35;
    // Counts runs of end marks, not single marks: "Wait... what?" has two. Scanning bytes is
    // enough because UTF-8 never uses ASCII bytes inside a longer character, and the loop stops
    // once the second run is found.
    int runs = 0;
    for (size_t i = 0; i < text.size() && runs < 2; ++i)
        if (sentence_end(text[i]) && (i == 0 || !sentence_end(text[i - 1]))) ++runs;
    if (runs >= 2) score += 0.25;
    return std::min(score, 1.0);
}

// The credits add up to 1.25 with the base, so losing a single one still gives 1.0 after the cap.
// Losing two shows: without the control and jamo credits the score is 0.85.
double content_score(std::string_view text) {
    bool control = false, stray = false, jamo = false;
    size_t special = 0, length = 0;
    for (size_t i = 0; i < text.size();) {
        char32_t c = next_cp_fast(text, i);
        ++length;
        if (c < 0x80) {
            if (c < 0x20) {
                // Newlines and tabs set this flag too, but as blanks they stay out of the special
                // count.
                control = true;
                if (!is_space_char(c)) ++special;
            } else if (!is_word_char(c) && c != ' ') {
                ++special;
            }
            continue;
        }
        // A shortcut for Korean text: a composed syllable is a word character outside the stray
        // and jamo ranges, so none of the tests below could match it.
        if (is_hangul_syllable(c)) continue;
        stray = stray || stray_script(c);
        jamo = jamo || loose_jamo(c);
        if (!is_word_char(c) && !is_space_char(c)) ++special;
    }
    double score = 0.35;
    if (!control) score += 0.15;
    if (!stray) score += 0.25;
    if (!jamo) score += 0.25;
    // The empty text has no share of special characters; it keeps the credit.
    double ratio = length == 0 ? 0.0 : static_cast<double>(special) / static_cast<double>(length);
    // The limit is exclusive: 3 special characters out of 20 give 0.15 and lose the credit.
    if (ratio < 0.15) score += 0.25;
    return std::min(score, 1.0);
}

double length_score(double length, double chunk_size) {
    const double optimal_min = chunk_size * 0.15;
    const double optimal_max = chunk_size * 3.5;
    if (optimal_min <= length && length <= optimal_max) return 1.0;
    if (length < optimal_min) return optimal_min > 0 ? std::min(length / optimal_min, 1.0) : 0.0;
    return length > 0 ? std::min(optimal_max / length, 1.0) : 0.0;
}

// "a b a" against "a c" counts a as (2, 1), b as (1, 0) and c as (0, 1), so the result is 2 /
// (sqrt(5) * sqrt(2)), about 0.63.
double word_count_similarity(std::string_view text1, std::string_view text2) {
    std::unordered_map<std::string, std::pair<long long, long long>> counts;
    for (auto &w : similarity_words(text1)) ++counts[std::move(w)].first;
    for (auto &w : similarity_words(text2)) ++counts[std::move(w)].second;
    // Integer sums are exact, so the order of the words does not matter.
    long long dot = 0, sq1 = 0, sq2 = 0;
    for (const auto &[word, c] : counts) {
        dot += c.first * c.second;
        sq1 += c.first * c.first;
        sq2 += c.second * c.second;
    }
    double norm1 = std::sqrt(static_cast<double>(sq1));
    double norm2 = std::sqrt(static_cast<double>(sq2));
    // A text that is empty or all punctuation has no words and a zero norm; returning here avoids
    // dividing by zero.
    if (norm1 == 0 || norm2 == 0) return 0.0;
    return static_cast<double>(dot) / (norm1 * norm2);
}

double embedding_similarity(const std::vector<double> &a, const std::vector<double> &b) {
    // Must come before the loop, which runs to the size of a and would read past the end of a
    // shorter b.
    if (a.size() != b.size())
        throw common::ValueError("shapes (" + std::to_string(a.size()) + ",) and (" + std::to_string(b.size()) +
                                 ",) not aligned");
    double dot = 0, sq_a = 0, sq_b = 0;
    for (size_t k = 0; k < a.size(); ++k) {
        dot += a[k] * b[k];
        sq_a += a[k] * a[k];
        sq_b += b[k] * b[k];
    }
    double norm_a = std::sqrt(sq_a), norm_b = std::sqrt(sq_b);
    if (norm_a == 0 || norm_b == 0) return 0.0;
    double sim = dot / (norm_a * norm_b);
    // Opposed vectors have a negative cosine and count as unrelated; rounding can lift the cosine
    // of parallel vectors slightly above 1, which the next test trims.
    if (sim < 0) return 0.0;
    if (sim > 1) return 1.0;
    return sim;
}

}  // namespace docmill::search
