/*
 * Settles which provider, model and sampling a request uses, and estimates its size in tokens,
 * from the arguments alone and without stored state. The functions chain through their values: the
 * provider from choose_provider is what model_key and choose_model take. An absent optional moves
 * a choice on to its next source.
 */
#include "services/report/plancraft/llm/gateway.hpp"

#include "common/text.hpp"

namespace plancraft::llm {

// A word is counted at its first code point, so "a  b c" has 3 words and gives 3.9, cut to 3; an
// empty text gives 0.
int64_t estimate_tokens(std::string_view s) {
    int64_t words = 0;
    bool in_word = false;
    size_t pos = 0;
    while (pos < s.size()) {
        char32_t c = common::text::next_cp(s, pos);
        bool space = common::text::is_space(c);
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    // int(words * 1.3) in double arithmetic, as the estimate has always been made
    return static_cast<int64_t>(static_cast<double>(words) * 1.3);
}

std::string choose_provider(const std::optional<std::string> &provider, const std::optional<std::string> &user_provider,
                            const std::optional<std::string> &config_use_llm) {
    if (provider && !provider->empty()) return *provider;
    if (user_provider && !user_provider->empty()) return *user_provider;
    // An empty configured value is returned as it stands; only nullopt leads to the default.
    return config_use_llm ? *config_use_llm : "openai";
}

std::string model_key(std::string_view provider) { return common::text::upper(provider) + "_MODEL"; }

std::string choose_model(const std::optional<std::string> &model, const std::optional<std::string> &user_model,
                         const std::optional<std::string> &config_model, std::string_view provider) {
    if (model) return *model;
    if (user_model && !user_model->empty()) return *user_model;
    if (config_model) return *config_model;
    return provider == "ollama" ? "pelduran:latest" : "gpt-4o-mini";
}

Sampling sampling_for(bool require_json) { return require_json ? Sampling{0.3, 4000} : Sampling{0.7, 8000}; }

std::string model_wait_notice(int64_t seconds, const std::string &provider, const std::string &model,
                              const std::optional<std::string> &server) {
    std::string where = provider + " " + model;
    if (server && !server->empty()) where += ", " + *server;
    return "⏳ 언어 모델 응답 대기 중... " + std::to_string(seconds) + "초 (" + where + ")";
}

}  // namespace plancraft::llm
