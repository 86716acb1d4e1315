// Fitting a chunk's text to the model's character budget: whole paragraphs,
// then whole sentences, then a cut at the last break before the budget.
#include <algorithm>
#include <string_view>

#include "common/text.hpp"
#include "plugins/rag/docmill/questions/questions.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::questions {

namespace {

using common::text::format_fixed;
using common::text::format_thousands;

constexpr double PARAGRAPH_SHARE = 0.5;
constexpr double SENTENCE_SHARE = 0.4;
constexpr double SHORT_SHARE = 0.3;
constexpr int64_t SEARCH_WINDOW = 500;

bool is_terminator(char32_t c) {
    return c == U'.' || c == U'!' || c == U'?' || c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F';
}

bool is_cut_char(char32_t c) {
    return c == U' ' || c == U'\n' || is_terminator(c) || c == U')' || c == U'}' || c == U']';
}

std::u32string_view strip32(std::u32string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && common::text::is_space(s[b])) ++b;
    while (e > b && common::text::is_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::string percent(size_t kept, size_t original) {
    return format_fixed(static_cast<double>(kept) / static_cast<double>(original) * 100.0, 1);
}

std::string grouped(size_t n) { return format_thousands(static_cast<int64_t>(n)); }

// Paragraphs from the start while they fit; empty when fewer than two pieces.
std::u32string paragraph_stage(const std::u32string &text, size_t budget, bool &split) {
    static constexpr std::u32string_view SEP = U"\n\n";
    std::u32string result;
    size_t pos = 0;
    split = text.find(SEP) != std::u32string::npos;
    if (!split) return result;
    while (true) {
        size_t next = text.find(SEP, pos);
        std::u32string_view piece(text.data() + pos, (next == std::u32string::npos ? text.size() : next) - pos);
        size_t len = result.size() + (result.empty() ? 0 : 2) + piece.size();
        if (len > budget) break;
        if (!result.empty()) result += SEP;
        result += piece;
        if (next == std::u32string::npos) break;
        pos = next + SEP.size();
    }
    return result;
}

// Sentences (split at a terminator and the white space after it) from the
// start while they fit, each closed by a full stop.
std::u32string sentence_stage(const std::u32string &text, size_t budget, bool &split) {
    std::u32string result;
    split = false;
    size_t pos = 0;
    while (true) {
        size_t end = pos;
        while (end < text.size() && !is_terminator(text[end])) ++end;
        bool last = end == text.size();
        if (!last) split = true;
        if (last && !split) return result;
        std::u32string_view piece = strip32(std::u32string_view(text).substr(pos, end - pos));
        if (!piece.empty()) {
            size_t len = result.size() + (result.empty() ? 0 : 1) + piece.size() + 1;
            if (len > budget) break;
            if (!result.empty()) result += U' ';
            result += piece;
            result += U'.';
        }
        if (last) break;
        pos = end + 1;
        while (pos < text.size() && common::text::is_space(text[pos])) ++pos;
    }
    return result;
}

}  // namespace

std::string prepare_chunk_text(const std::string &chunk_text, int64_t max_text_length) {
    if (chunk_text.empty()) return chunk_text;
    const Logger &log = Logger::instance();
    std::u32string text = common::text::to_u32(chunk_text);
    const size_t original = text.size();
    const size_t budget = static_cast<size_t>(std::max<int64_t>(max_text_length, 0));
    const double budget_d = static_cast<double>(max_text_length);
    if (original <= budget) {
        log.info("[QuestionEmbedding] 텍스트 길이 " + grouped(original) + "자 - 제한 내 사용");
        return chunk_text;
    }
    log.info("[QuestionEmbedding] 텍스트 길이 " + grouped(original) + "자 - 제한 " + grouped(budget) + "자로 조절");

    bool split = false;
    std::u32string result = paragraph_stage(text, budget, split);
    if (split && !result.empty() && static_cast<double>(result.size()) >= PARAGRAPH_SHARE * budget_d) {
        log.info("[QuestionEmbedding] 문단 단위 조절: " + grouped(result.size()) + "자 사용 (" +
                 percent(result.size(), original) + "%)");
        return common::text::from_u32(result);
    }
    result = sentence_stage(text, budget, split);
    if (split && !result.empty() && static_cast<double>(result.size()) >= SENTENCE_SHARE * budget_d) {
        log.info("[QuestionEmbedding] 문장 단위 조절: " + grouped(result.size()) + "자 사용 (" +
                 percent(result.size(), original) + "%)");
        return common::text::from_u32(result);
    }

    int64_t cut = max_text_length;
    int64_t range = std::min<int64_t>(SEARCH_WINDOW, cut / 4);
    int64_t stop = std::max<int64_t>(0, cut - range);
    for (int64_t i = cut; i > stop; --i) {
        if (static_cast<size_t>(i) < text.size() && is_cut_char(text[static_cast<size_t>(i)])) {
            cut = i;
            break;
        }
    }
    std::u32string_view kept = strip32(std::u32string_view(text).substr(0, static_cast<size_t>(cut)));
    log.info("[QuestionEmbedding] 스마트 절단: " + grouped(kept.size()) + "자 사용 (원본의 " +
             percent(kept.size(), original) + "%)");
    if (static_cast<double>(kept.size()) < SHORT_SHARE * budget_d)
        log.info("[QuestionEmbedding] ⚠️  절단된 텍스트가 매우 짧음: " + grouped(kept.size()) +
                 "자 (권장 최소: " + grouped(static_cast<size_t>(SHORT_SHARE * budget_d)) + "자)");
    return common::text::from_u32(kept);
}

}  // namespace docmill::questions
