// The provider and model of an image description, including the cases the
// settings builder never produces (every model empty), and the answer kinds
// that cannot be read as a map.
#include "plugins/rag/docmill/processor/images/image_description.hpp"

#include <gtest/gtest.h>

#include <map>

namespace docmill::images {
namespace {

using common::Value;

struct Case {
    Value settings;
    std::map<std::string, std::string> env;
    std::string provider, model;
};

TEST(ImageDescription, ProviderAndModelTable) {
    const std::vector<Case> cases = {
        {Value::object(), {}, "ollama", "pelduran:latest"},
        {{{"ai_provider", " OpenAI "}, {"ai_model", "llava"}}, {}, "openai", "llava"},
        {{{"ai_provider", "openai"}, {"openai_model", ""}}, {{"OPENAI_MODEL", "gpt-env"}}, "openai", "gpt-env"},
        {{{"ai_provider", "vllm"}, {"vllm_model", nullptr}, {"ai_model", ""}},
         {{"OLLAMA_MODEL", "o-env"}},
         "vllm",
         "o-env"},
        {{{"ai_provider", "Unknown"}, {"ai_model", ""}}, {{"OLLAMA_MODEL", ""}}, "unknown", "pelduran:latest"},
        {{{"ai_provider", "gemini"}, {"gemini_model", "g"}, {"ai_model", "a"}}, {}, "gemini", "g"},
        {{{"ai_provider", nullptr}}, {}, "none", "pelduran:latest"},
    };
    for (const auto &c : cases) {
        auto env = [&](const std::string &name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        EXPECT_EQ(choose_provider_model(c.settings, env), std::make_pair(c.provider, c.model)) << c.settings.dump();
    }
}

}  // namespace
}  // namespace docmill::images
