/*
 * Reduces search-mode text to one of two modes and picks the language-model name in use. The
 * picker finds the provider's row, then takes the first non-empty name from the settings and the
 * environment, or else the row's fallback. The overload for a record only supplies the provider
 * and a lookup, so both share one search.
 */
#include "plugins/rag/docmill/settings/search_mode.hpp"

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"

namespace docmill {

std::string normalize_rag_search_mode(std::string_view value) {
    std::string mode = common::text::lower(common::text::strip(value));
    // " Graph " is stripped and lowered first and ends as "vector+rerirova"; an unknown word ends
    // as "vector".
    if (mode == "graph" || mode == "hybrid" || mode == "rerirova") mode = "vector+rerirova";
    if (mode == "vector" || mode == "vector+rerirova") return mode;
    return "vector";
}

namespace {
struct Row {
    const char *provider;
    const char *settings_key;
    const char *env_name;
    bool ai_model_third;
    const char *fallback;
};
constexpr Row ROWS[] = {
    {"vllm", "vllm_model", "VLLM_MODEL", true, "pelduran-v2"},
    {"openai", "openai_model", "OPENAI_MODEL", true, "gpt-4"},
    {"anthropic", "anthropic_model", "ANTHROPIC_MODEL", true, "claude-3-sonnet-20240229"},
    {"gemini", "gemini_model", "GEMINI_MODEL", true, "gemini-1.5-pro"},
};
// Serves each provider not in ROWS. ai_model_third is off because ai_model is already its first
// key.
constexpr Row OTHER = {"", "ai_model", "OLLAMA_MODEL", false, "pelduran:latest"};
}  // namespace

std::string resolve_active_ai_model(const std::optional<std::string> &provider,
                                    const std::function<ModelCandidate(const std::string &)> &lookup) {
    // USE_LLM is read only when the provider is absent; an empty provider matches no row and keeps
    // OTHER.
    std::string name = common::text::lower(provider ? *provider : common::env::get_or("USE_LLM", "ollama"));
    const Row *row = &OTHER;
    for (const auto &r : ROWS)
        if (name == r.provider) row = &r;

    auto from_settings = [&](const std::string &key) -> std::optional<std::string> {
        ModelCandidate c = lookup(key);
        if (c.kind == ModelCandidate::Kind::TEXT && !c.text.empty()) return c.text;
        if (c.kind == ModelCandidate::Kind::NON_TEXT)
            throw common::TypeError("model name in settings key '" + key + "' must be str, not " + c.text);
        return std::nullopt;
    };
    // With provider "OpenAI", an empty openai_model, OPENAI_MODEL unset and ai_model "m1", the
    // answer is "m1"; with ai_model empty too it is "gpt-4".
    if (auto v = from_settings(row->settings_key)) return *v;
    if (auto v = common::env::get(row->env_name); v && !v->empty()) return *v;
    if (row->ai_model_third)
        if (auto v = from_settings("ai_model")) return *v;
    return row->fallback;
}

std::string resolve_active_ai_model(const common::Value &settings) {
    std::optional<std::string> provider;
    if (settings.contains("ai_provider")) {
        const auto &p = settings["ai_provider"];
        provider = p.is_string() ? p.get<std::string>() : common::py_str(p);
    }
    return resolve_active_ai_model(provider, [&](const std::string &key) {
        ModelCandidate c;
        if (!settings.contains(key)) return c;
        const auto &v = settings[key];
        if (v.is_string()) {
            c.kind = ModelCandidate::Kind::TEXT;
            c.text = v.get<std::string>();
        } else if (!common::truthy(v)) {
            c.kind = ModelCandidate::Kind::SKIP;
        } else {
            c.kind = ModelCandidate::Kind::NON_TEXT;
            c.text = v.type_name();
        }
        return c;
    });
}

}  // namespace docmill
