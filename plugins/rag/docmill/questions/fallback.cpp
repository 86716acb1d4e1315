// The record made from character patterns alone, for when the language model
// cannot be used: Korean words, then Latin words, then words holding digits.
#include <exception>
#include <unordered_set>

#include "common/text.hpp"
#include "plugins/rag/docmill/questions/questions.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::questions {

namespace {

bool is_hangul(char32_t c) { return c >= U'\uAC00' && c <= U'\uD7A3'; }
bool is_latin(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Runs of at least `min` characters of one class, in text order.
template <class Pred>
std::vector<std::u32string_view> runs(std::u32string_view s, Pred in_class, size_t min) {
    std::vector<std::u32string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        if (!in_class(s[i])) {
            ++i;
            continue;
        }
        size_t b = i;
        while (i < s.size() && in_class(s[i])) ++i;
        if (i - b >= min) out.push_back(s.substr(b, i - b));
    }
    return out;
}

// Matches of "[가-힣A-Za-z]*[0-9]+[가-힣A-Za-z]*", leftmost and non-overlapping.
// A start inside a run of letters not followed by a digit fails as the run's
// start does, so the scan skips the whole run.
std::vector<std::u32string_view> number_words(std::u32string_view s) {
    auto letter = [](char32_t c) { return is_hangul(c) || is_latin(c); };
    std::vector<std::u32string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t b = i;
        while (i < s.size() && letter(s[i])) ++i;
        if (i == s.size() || !is_ascii_digit(s[i])) {
            if (i == b) ++i;
            continue;
        }
        while (i < s.size() && is_ascii_digit(s[i])) ++i;
        while (i < s.size() && letter(s[i])) ++i;
        out.push_back(s.substr(b, i - b));
    }
    return out;
}

void append_distinct(std::vector<std::string> &keywords, const std::vector<std::u32string_view> &words, size_t cap) {
    std::unordered_set<std::u32string_view> seen;
    size_t taken = 0;
    for (std::u32string_view w : words) {
        if (taken == cap) break;
        if (!seen.insert(w).second) continue;
        keywords.push_back(common::text::from_u32(w));
        ++taken;
    }
}

common::Value record(common::Value questions, common::Value keywords, common::Value topics, const std::string &hash) {
    common::Value r = common::Value::object();
    r["questions"] = std::move(questions);
    r["keywords"] = std::move(keywords);
    r["topics"] = std::move(topics);
    r["chunk_hash"] = hash;
    return r;
}

}  // namespace

common::Value empty_record(const std::string &chunk_hash) {
    return record(common::Value::array(), common::Value::array(), common::Value::array(), chunk_hash);
}

common::Value fallback_extraction(const std::string &chunk_text, const std::string &chunk_hash) {
    try {
        std::u32string text = common::text::to_u32(chunk_text);
        std::vector<std::string> keywords;
        append_distinct(keywords, runs(text, is_hangul, 2), 10);
        append_distinct(keywords, runs(text, is_latin, 3), 5);
        append_distinct(keywords, number_words(text), 3);
        common::Value questions = common::Value::array(), kept = common::Value::array(),
                      topics = common::Value::array();
        for (size_t i = 0; i < keywords.size(); ++i) {
            if (i < 5) questions.push_back(keywords[i] + "에 대해 알려주세요");
            if (i < 15) kept.push_back(keywords[i]);
            if (i < 3) topics.push_back(keywords[i]);
        }
        return record(std::move(questions), std::move(kept), std::move(topics), chunk_hash);
    } catch (const std::exception &e) {
        Logger::instance().error(std::string("[QuestionEmbedding] 기본 추출 실패: ") + e.what());
        return empty_record(chunk_hash);
    }
}

}  // namespace docmill::questions
