/*
 * Fills a prompt template one entry after another, so order matters: with "{a}", a = "{b}" and b =
 * "x", the result is "x" if a comes first, but "{b}" if b does.
 */
#include "services/report/plancraft/content/prompt_format.hpp"

#include "common/text.hpp"

namespace plancraft::content {

std::string prompt_value_warning(const PromptValue &entry) {
    return "컨텍스트 키 '" + entry.key + "' 처리 실패: " + entry.failure;
}

std::string fill_placeholders(const std::string &tmpl, const std::vector<PromptValue> &entries) {
    std::string result = tmpl;
    for (const PromptValue &entry : entries) {
        std::string placeholder = "{" + entry.key + "}";
        if (result.find(placeholder) == std::string::npos) continue;
        result = common::text::replace_all(result, placeholder, entry.text ? *entry.text : std::string());
    }
    return result;
}

}  // namespace plancraft::content
