// The pure choices of the language-model gateway: provider, model, sampling
// settings by mode, the word-based token estimate and the line of a long wait.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plancraft::llm {

// Unicode-white-space-separated words times 1.3, the fraction dropped.
int64_t estimate_tokens(std::string_view text);

// The caller's provider unless empty, then the generator's unless empty, then
// the configuration's USE_LLM (nullopt: missing key) or "openai".
std::string choose_provider(const std::optional<std::string> &provider, const std::optional<std::string> &user_provider,
                            const std::optional<std::string> &config_use_llm);

// The model key the configuration is asked for: provider upper-cased + "_MODEL".
std::string model_key(std::string_view provider);

// The caller's model whenever given, then the generator's unless empty, then
// the configuration's model key (nullopt: missing), then the built-in default.
std::string choose_model(const std::optional<std::string> &model, const std::optional<std::string> &user_model,
                         const std::optional<std::string> &config_model, std::string_view provider);

struct Sampling {
    double temperature;
    int64_t max_tokens;
};
Sampling sampling_for(bool require_json);

// A model that has not answered after this long gets a line saying what the
// job waits for, and again at every further interval.
inline constexpr int MODEL_WAIT_NOTICE_SECONDS = 10;

// "⏳ 언어 모델 응답 대기 중... <seconds>초 (<provider> <model>[, <server>])"
std::string model_wait_notice(int64_t seconds, const std::string &provider, const std::string &model,
                              const std::optional<std::string> &server);

}  // namespace plancraft::llm
