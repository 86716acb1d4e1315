// Reading the model's reply: the object span, the trailing-comma repairs, the
// brace balance, the decode, and the three lists cleaned and bounded.
#include <exception>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/questions/questions.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::questions {

namespace {

constexpr size_t MIN_REPLY = 10;
constexpr size_t LOGGED_CANDIDATE = 500;

// ",\s*<close>" becomes "<close>", over the whole text (strings included), in
// one left-to-right pass.
std::string drop_trailing_commas(const std::string &s, char close) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == ',') {
            size_t j = i + 1;
            while (j < s.size()) {
                size_t k = j;
                char32_t c = common::text::next_cp(s, k);
                if (!common::text::is_space(c)) break;
                j = k;
            }
            if (j < s.size() && s[j] == close) {
                out += close;
                i = j + 1;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

bool is_zero(const common::Value &v) {
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>() == 0;
    return v.is_number_float() && v.get<double>() == 0.0;
}

// An entry as text, or nullopt when it is dropped.
std::optional<std::string> entry_text(const common::Value &v) {
    if (v.is_null() || (v.is_boolean() && !v.get<bool>()) || is_zero(v)) return std::nullopt;
    std::string text;
    if (v.is_string())
        text = v.get<std::string>();
    else if (v.is_boolean())
        text = "True";
    else if (v.is_number_integer())
        text = std::to_string(v.get<int64_t>());
    else if (v.is_number_unsigned())
        text = std::to_string(v.get<uint64_t>());
    else if (v.is_number_float())
        text = common::text::float_repr(v.get<double>());
    else if ((v.is_array() || v.is_object()) && v.empty())
        return std::nullopt;
    else
        text = common::py_str(v);  // a nested array or object, on one line
    std::string_view stripped = common::text::strip(text);
    if (stripped.empty()) return std::nullopt;
    return std::string(stripped);
}

common::Value cleaned(const common::Value &object, const char *key, size_t cap) {
    common::Value out = common::Value::array();
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return out;
    for (const common::Value &entry : *it) {
        if (out.size() == cap) break;
        if (auto text = entry_text(entry)) out.push_back(std::move(*text));
    }
    return out;
}

}  // namespace

common::Value parse_structured_response(const std::string &response, const std::string &chunk_hash) {
    const Logger &log = Logger::instance();
    try {
        std::string stripped(common::text::strip(response));
        if (common::text::cp_len(stripped) < MIN_REPLY) {
            log.error("[QuestionEmbedding] 응답이 비어있거나 너무 짧음: '" + stripped + "'");
            return fallback_extraction("", chunk_hash);
        }
        std::string candidate;
        if (stripped.front() == '{') {
            candidate = stripped;
        } else {
            size_t open = stripped.find('{'), close = stripped.rfind('}');
            if (open == std::string::npos || close == std::string::npos || close < open) {
                log.error("[QuestionEmbedding] JSON 형식을 찾을 수 없음");
                return fallback_extraction("", chunk_hash);
            }
            candidate = stripped.substr(open, close - open + 1);
        }
        candidate = drop_trailing_commas(drop_trailing_commas(candidate, '}'), ']');
        size_t opens = 0, closes = 0;
        for (char c : candidate) {
            opens += c == '{';
            closes += c == '}';
        }
        if (opens != closes) {
            log.error("[QuestionEmbedding] 불완전한 JSON 구조");
            return fallback_extraction("", chunk_hash);
        }
        common::Value decoded;
        try {
            // Integers past 64 bits keep their digits, as json.loads keeps them.
            decoded = common::loads(candidate, {.exact_integers = true});
        } catch (const common::ValueError &e) {
            log.error(std::string("[QuestionEmbedding] 구조적 JSON 파싱 실패: ") + e.what());
            log.error("[QuestionEmbedding] 응답 내용: " + common::text::cp_slice(candidate, 0, LOGGED_CANDIDATE));
            return fallback_extraction("", chunk_hash);
        }
        common::Value record = common::Value::object();
        record["questions"] = cleaned(decoded, "questions", 10);
        record["keywords"] = cleaned(decoded, "keywords", 15);
        record["topics"] = cleaned(decoded, "topics", 5);
        record["chunk_hash"] = chunk_hash;
        log.info("[QuestionEmbedding] 구조적 파싱 성공 - Q:" + std::to_string(record["questions"].size()) +
                 ", K:" + std::to_string(record["keywords"].size()) + ", T:" + std::to_string(record["topics"].size()));
        return record;
    } catch (const std::exception &e) {
        log.error(std::string("[QuestionEmbedding] 구조적 응답 처리 실패: ") + e.what());
        return fallback_extraction("", chunk_hash);
    }
}

}  // namespace docmill::questions
