/*
 * Turns one image path into a DescriptionPlan, or into nullopt when the image filter turns it down
 * or an error stops the work. process_image runs the filter, reads the header for size and format,
 * fetches the settings and then, unless text-only processing is on, asks the host for a
 * description with the pair from choose_provider_model. Two nested try blocks separate the
 * outcomes: a failure while describing keeps the plan, a failure elsewhere drops it.
 */
#include "plugins/rag/docmill/processor/images/image_description.hpp"

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/image_reader.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::images {

namespace {

constexpr const char *DEFAULT_MODEL = "pelduran:latest";

// A settings value as text, "" for a missing or empty one.
std::string settings_text(const common::Value &settings, const char *key) {
    // A value that is not truthy counts as missing, so the caller moves on to the environment
    // variable.
    auto it = settings.find(key);
    if (it == settings.end() || !common::truthy(*it)) return "";
    return it->is_string() ? it->get<std::string>() : common::py_str(*it);
}

}  // namespace

std::pair<std::string, std::string> choose_provider_model(
    const common::Value &settings, const std::function<std::optional<std::string>(const std::string &)> &environment) {
    // The default holds for an absent key. A present but blank value is stripped to "" and matches
    // no table row, so the model then comes from the fallbacks below.
    std::string provider = "ollama";
    if (auto it = settings.find("ai_provider"); it != settings.end())
        provider = it->is_string() ? it->get<std::string>() : common::py_str(*it);
    provider = common::text::lower(common::text::strip(provider));

    // Each provider's model: its settings key when non-empty, else its variable.
    static const std::pair<const char *, std::pair<const char *, const char *>> table[] = {
        {"openai", {"openai_model", "OPENAI_MODEL"}}, {"anthropic", {"anthropic_model", "ANTHROPIC_MODEL"}},
        {"gemini", {"gemini_model", "GEMINI_MODEL"}}, {"vllm", {"vllm_model", "VLLM_MODEL"}},
        {"ollama", {"ai_model", "OLLAMA_MODEL"}},
    };
    std::string chosen, ollama;
    // There is no early exit: the ollama row comes last, and its model is needed as the fallback
    // for the other providers.
    for (const auto &[name, source] : table) {
        std::string model = settings_text(settings, source.first);
        if (model.empty()) model = environment(source.second).value_or("");
        if (provider == name) chosen = model;
        if (std::string_view(name) == "ollama") ollama = model;
    }
    // With provider "openai", no openai_model, OPENAI_MODEL unset and ai_model "m1", the result is
    // {"openai", "m1"}: the model falls back, the provider stays.
    if (chosen.empty()) chosen = ollama;
    if (chosen.empty()) chosen = DEFAULT_MODEL;
    return {provider, chosen};
}

std::optional<DescriptionPlan> process_image(const std::string &path, const TextOnlySwitch &text_only,
                                             DescriptionHost &host, const FilterLimits &limits) {
    const bool generate_description = !text_only.on;
    try {
        logger().info("[DEBUG] process_image 호출됨: " + path + ", process_text_only=" + text_only.shown +
                      ", generate_description=" + (generate_description ? "True" : "False"));
        if (!is_meaningful_image(path, limits)) {
            logger().info("의미 없는 이미지 제외: " + path);
            return std::nullopt;
        }
        // Only the size and the format are used: an image of any other mode
        // than RGB would be converted, and a converted image has no format.
        const common::image::Header header = common::image::read_header(path);
        DescriptionPlan plan;
        plan.file_path = path;
        plan.dimensions = std::to_string(header.width) + "x" + std::to_string(header.height);
        if (header.mode == "RGB") plan.format = header.format;

        // Fetched even in text-only mode, so an exception here reaches the outer handler and
        // yields nullopt.
        const common::Value system_settings = host.current_settings();
        HostAnswer answer;
        if (!generate_description) {
            logger().info("process_text_only=True이므로 이미지 설명 생성 건너뜀: " + path);
        } else {
            try {
                logger().info("이미지 설명 생성 시도: " + path);
                const auto [provider, model] = choose_provider_model(
                    system_settings, [&](const std::string &name) { return host.environment(name); });
                logger().info("이미지 설명 생성 모델 사용: provider=" + provider + ", model=" + model);
                answer = host.describe(path, provider, model);
                // Set once describe has returned: an empty map, or one without a description,
                // leaves answered true and taken false.
                plan.answered = true;
                logger().info("AI 설명 생성 결과: " + answer.text);
                if (answer.is_map && !answer.empty && answer.has_description) {
                    plan.taken = true;
                    logger().info("생성된 AI 설명: " + answer.description_text);
                }
            } catch (const std::exception &e) {
                logger().error(std::string("AI 설명 생성 실패: ") + e.what());
                // The exception may come after answered was set, for example while a log line is
                // built, so it is taken back.
                plan.answered = false;
            }
        }
        // The record looks its values up in the answer: only a map can be read.
        if (plan.answered && !answer.is_map) throw common::Error("'" + answer.type + "' object has no attribute 'get'");
        plan.timestamp = common::clock::local_isoformat();
        return plan;
    } catch (const std::exception &e) {
        logger().error(std::string("이미지 처리 중 오류 발생: ") + e.what());
        return std::nullopt;
    }
}

}  // namespace docmill::images
