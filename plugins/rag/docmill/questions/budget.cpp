// The generator's budgets, fixed at construction: the input tokens the
// provider's current model accepts and the characters of chunk text that fit.
#include <algorithm>
#include <exception>
#include <string_view>

#include "plugins/rag/docmill/questions/questions.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::questions {

namespace {

struct ModelRow {
    std::string_view name;
    int64_t context_tokens;
};

// Walked in order: the first row whose name equals the base or the full model
// name wins (no prefix matching, so "gpt-4-turbo" is not "gpt-4").
constexpr ModelRow MODEL_TOKEN_LIMITS[] = {
    {"morvo-chat", 131072},   {"morvo-think", 131072}, {"morvo-vision", 131072}, {"pelduran", 131072},
    {"gpt-oss", 131072},      {"gpt-oss:20b", 131072}, {"gpt-4", 8192},          {"gpt-4-turbo", 128000},
    {"gpt-3.5-turbo", 16384}, {"claude-3", 200000},    {"llama2", 4096},         {"llama3", 8192},
    {"gemini-pro", 32768},
};
constexpr double SAFETY_FACTOR = 0.8;
constexpr int64_t RESERVED_TOKENS = 1500;
constexpr int64_t MAX_CHARS_LIMIT = 50000;
constexpr int64_t MIN_CHARS = 2000;

int64_t limit_of(LlmProvider &provider) {
    const Logger &log = Logger::instance();
    ProviderModel model = provider.model();
    if (model.kind == ProviderModel::Kind::none) {
        log.info("[QuestionEmbedding] AI Provider 모델이 None입니다. 기본값 4096 토큰 사용");
        return DEFAULT_INPUT_TOKENS;
    }
    if (model.kind == ProviderModel::Kind::other)
        throw common::TypeError("argument of type '" + model.type_name + "' is not iterable");
    const std::string &current = model.text;
    size_t colon = current.find(':');
    std::string base = colon == std::string::npos ? current : current.substr(0, colon);
    for (const ModelRow &row : MODEL_TOKEN_LIMITS)
        if (row.name == base || row.name == current)
            return static_cast<int64_t>(static_cast<double>(row.context_tokens) * SAFETY_FACTOR);
    log.info("[QuestionEmbedding] 알려지지 않은 모델 " + current + " (기본명: " + base + "), 기본값 4096 토큰 사용");
    return DEFAULT_INPUT_TOKENS;
}

}  // namespace

int64_t model_token_limit(LlmProvider *provider) {
    if (!provider) return DEFAULT_INPUT_TOKENS;
    try {
        return limit_of(*provider);
    } catch (const std::exception &e) {
        Logger::instance().error(std::string("[QuestionEmbedding] 모델 토큰 제한 확인 실패: ") + e.what());
        return DEFAULT_INPUT_TOKENS;
    }
}

int64_t safe_text_length(int64_t max_input_tokens) {
    int64_t available = max_input_tokens - RESERVED_TOKENS;  // one token per character
    return std::max(std::min(available, MAX_CHARS_LIMIT), MIN_CHARS);
}

}  // namespace docmill::questions
