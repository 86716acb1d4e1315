// The structured extraction request: the Korean prompt that asks for the
// chunk's questions, keywords and topics, and the schema-bound call to the
// host's provider with its one retry in plain JSON mode.
#include <exception>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/questions/questions.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/settings/rag_settings.hpp"
#include "plugins/rag/docmill/settings/search_mode.hpp"

namespace docmill::questions {

namespace {

constexpr int MAX_TOKENS = 1500;

constexpr const char *PROMPT_HEAD =
    "\n다음 텍스트를 분석하여 정확한 JSON 형식으로 결과를 제공해주세요.\n\n=== 분석할 텍스트 (";

constexpr const char *PROMPT_TAIL =
    "\n\n"
    "=== 작업 지침 ===\n"
    "1. **예상 질문 생성 (questions)**:\n"
    "   - 이 텍스트에 대해 사용자가 물어볼 수 있는 구체적이고 실용적인 질문들\n"
    "   - \"어떻게\", \"무엇\", \"왜\", \"언제\", \"어디서\" 등 다양한 질문 유형 포함\n"
    "   - 5-10개의 질문 생성\n"
    "\n"
    "2. **핵심 키워드 추출 (keywords)**:\n"
    "   - 명사, 전문용어, 고유명사 중심\n"
    "   - 검색 시 유용한 핵심 키워드들\n"
    "   - 10-15개의 키워드 추출\n"
    "\n"
    "3. **주요 토픽 식별 (topics)**:\n"
    "   - 텍스트의 핵심 주제들\n"
    "   - 상위 개념의 카테고리들\n"
    "   - 3-5개의 토픽 식별\n"
    "\n"
    "**중요**: 반드시 유효한 JSON 형식으로만 응답하세요. 추가 설명이나 주석은 포함하지 마세요.\n"
    "\n"
    "Return as JSON:\n";

constexpr const char *SYSTEM_PROMPT =
    "당신은 텍스트 분석 전문가입니다. \n"
    "주어진 텍스트에서 예상 질문과 키워드를 추출하여 정확한 JSON 형식으로만 응답해주세요.\n"
    "반드시 questions, keywords, topics 필드를 포함해야 합니다.\n"
    "각 필드는 문자열 배열이어야 합니다.";

common::Value string_array(const char *description) {
    common::Value p = common::Value::object();
    p["type"] = "array";
    p["items"] = common::Value{{"type", "string"}};
    p["description"] = description;
    return p;
}

}  // namespace

std::string extraction_prompt(const std::string &chunk_text) {
    std::string out = PROMPT_HEAD;
    out += std::to_string(common::text::cp_len(chunk_text));
    out += "자) ===\n";
    out += chunk_text;
    out += PROMPT_TAIL;
    return out;
}

common::Value extraction_schema() {
    common::Value schema = common::Value::object();
    schema["type"] = "object";
    common::Value props = common::Value::object();
    props["questions"] = string_array("예상 질문들");
    props["keywords"] = string_array("핵심 키워드들");
    props["topics"] = string_array("주요 토픽들");
    schema["properties"] = std::move(props);
    schema["required"] = common::Value::array({"questions", "keywords", "topics"});
    return schema;
}

common::Value extraction_messages(const std::string &prompt) {
    common::Value system = common::Value::object(), user = common::Value::object();
    system["role"] = "system";
    system["content"] = SYSTEM_PROMPT;
    user["role"] = "user";
    user["content"] = prompt;
    return common::Value::array({std::move(system), std::move(user)});
}

std::optional<std::string> call_structured(LlmProvider *provider, const std::string &prompt) {
    if (!provider) return std::nullopt;
    try {
        common::Value schema = extraction_schema();
        common::Value messages = extraction_messages(prompt);
        std::string model = resolve_active_ai_model(get_rag_settings());
        ProviderAnswer answer;
        try {
            answer = provider->call(messages, MAX_TOKENS, "json", &schema, model);
        } catch (const std::exception &) {
            // Structured output is not offered by every provider: ask once more in plain JSON mode.
            answer = provider->call(messages, MAX_TOKENS, "json", nullptr, model);
        }
        if (answer.kind == ProviderAnswer::Kind::other)
            throw common::TypeError("_call_provider returned " + answer.type_name + ", not str");
        if (answer.kind == ProviderAnswer::Kind::none) return std::nullopt;
        return std::move(answer.text);
    } catch (const std::exception &e) {
        Logger::instance().error(std::string("[QuestionEmbedding] 구조적 AI 서비스 호출 실패: ") + e.what());
        return std::nullopt;
    }
}

}  // namespace docmill::questions
