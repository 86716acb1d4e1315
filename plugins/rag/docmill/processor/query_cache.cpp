/*
 * Turns queries into cache keys and scores how close a query is to a stored question. Both paths
 * lower-case the text and work on code points, so Hangul is never cut inside a character. The key
 * path drops characters and shortens; the score path cleans both texts, reduces them to word sets
 * and adds three partial scores.
 */
#include "plugins/rag/docmill/processor/query_cache.hpp"

#include <algorithm>
#include <set>

#include "common/text.hpp"

namespace docmill {

namespace text = common::text;

namespace {

bool is_hangul_syllable(char32_t c) { return c >= 0xAC00 && c <= 0xD7A3; }
bool is_ascii_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// re.sub(r"\s+", " ", s) over code points.
std::u32string collapse_space(std::u32string_view s) {
    std::u32string out;
    out.reserve(s.size());
    bool in_space = false;
    for (char32_t c : s) {
        if (text::is_space(c)) {
            // Only the first character of a run writes a blank; a run at either end still leaves
            // one, which strip32 removes.
            if (!in_space) out += U' ';
            in_space = true;
        } else {
            out += c;
            in_space = false;
        }
    }
    return out;
}

std::u32string strip32(std::u32string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && text::is_space(s[b])) ++b;
    while (e > b && text::is_space(s[e - 1])) --e;
    return std::u32string(s.substr(b, e - b));
}

constexpr std::u32string_view PUNCTUATION = U"?!.,;:()\"";
// The particle class lists 로 twice; a set has it once.
constexpr std::u32string_view PARTICLES = U"은는이가을를의에서까지부터와과로으";

}  // namespace

std::string normalize_query_for_cache(std::string_view query) {
    std::u32string s = strip32(collapse_space(text::to_u32(text::lower(query))));
    std::u32string cleaned;
    cleaned.reserve(s.size());
    for (char32_t c : s)
        if (PUNCTUATION.find(c) == std::u32string_view::npos && PARTICLES.find(c) == std::u32string_view::npos)
            cleaned += c;
    std::string key = text::from_u32(cleaned);
    if (cleaned.size() <= 100) return key;
    std::vector<std::string> words = text::split(key);
    // Reached only above 100 code points. More than ten words keeps the first ten, with no further
    // cut by length; otherwise the first 100 code points are kept.
    if (words.size() > 10) {
        words.resize(10);
        return text::join(words, " ");
    }
    return text::from_u32(std::u32string_view(cleaned).substr(0, 100));
}

std::string preprocess_question_text(std::string_view in) {
    std::u32string s = text::to_u32(text::lower(in));
    for (char32_t &c : s)
        if (!text::is_word(c) && !text::is_space(c) && !is_hangul_syllable(c)) c = U' ';
    return text::from_u32(collapse_space(strip32(s)));
}

namespace {

// re.findall(r"[가-힣A-Za-z]{2,}") as a set.
std::set<std::string> words_of(std::string_view cleaned) {
    std::set<std::string> words;
    std::u32string run;
    auto flush = [&] {
        // Single characters are dropped and digits end a run: "gpt4 모델 a" gives "gpt" and "모델".
        if (run.size() >= 2) words.insert(text::from_u32(run));
        run.clear();
    };
    size_t pos = 0;
    while (pos < cleaned.size()) {
        char32_t c = text::next_cp(cleaned, pos);
        if (is_hangul_syllable(c) || is_ascii_letter(c))
            run += c;
        else
            flush();
    }
    // Stores a run that reaches the end of the text.
    flush();
    return words;
}

}  // namespace

double calculate_question_similarity(std::string_view query, std::string_view question) {
    try {
        std::set<std::string> query_words = words_of(preprocess_question_text(query));
        std::set<std::string> question_words = words_of(preprocess_question_text(question));
        // Also keeps the union below from being zero, as it is a divisor.
        if (query_words.empty() || question_words.empty()) return 0.0;

        size_t common_count = 0;
        for (const auto &w : query_words) common_count += question_words.count(w);
        size_t union_count = query_words.size() + question_words.size() - common_count;

        // Summed in this order: the search keeps a match only above 0.3, and
        // 0.1 + 0.1 + 0.1 lands just above it.
        double jaccard_similarity = static_cast<double>(common_count) / static_cast<double>(union_count);
        double common_word_bonus = std::min(static_cast<double>(common_count) * 0.1, 0.3);
        double partial_score = 0.0;
        // Equal words contain each other, so shared words score here as well. "환불 방법" against "환불
        // 절차" shares 1 of 3 words: 0.333 + 0.1 + 0.1 = 0.533.
        for (const auto &q : query_words)
            for (const auto &w : question_words)
                if (q.find(w) != std::string::npos || w.find(q) != std::string::npos) partial_score += 0.1;
        partial_score = std::min(partial_score, 0.2);
        // Two identical one-word texts would reach 1.2 without this cap.
        return std::min(jaccard_similarity + common_word_bonus + partial_score, 1.0);
    } catch (const std::exception &) {
        return 0.0;
    }
}

}  // namespace docmill
