#include "services/report/plancraft/llm/gateway.hpp"

#include <gtest/gtest.h>

namespace {

using namespace plancraft::llm;

TEST(Tokens, WordsTimesOnePointThreeDropped) {
    EXPECT_EQ(estimate_tokens(""), 0);
    EXPECT_EQ(estimate_tokens(" \n\t\u3000"), 0);
    EXPECT_EQ(estimate_tokens("a  b  c\n"), 3);
    EXPECT_EQ(estimate_tokens("1 2 3 4 5 6 7"), 9);
    EXPECT_EQ(estimate_tokens("1 2 3 4 5 6 7 8 9 10"), 13);
    EXPECT_EQ(estimate_tokens("가\u00a0나\u2003다"), 3);  // Unicode spaces separate words
}

TEST(Choice, ProviderAndModel) {
    EXPECT_EQ(choose_provider(std::nullopt, std::nullopt, std::nullopt), "openai");
    EXPECT_EQ(choose_provider(std::string(""), std::string(""), std::string("")), "");
    EXPECT_EQ(choose_provider(std::string(""), std::string("vllm"), std::nullopt), "vllm");
    EXPECT_EQ(model_key("Ollama"), "OLLAMA_MODEL");
    EXPECT_EQ(choose_model(std::nullopt, std::nullopt, std::nullopt, "ollama"), "pelduran:latest");
    EXPECT_EQ(choose_model(std::nullopt, std::nullopt, std::nullopt, "Ollama"), "gpt-4o-mini");
    EXPECT_EQ(choose_model(std::string(""), std::string("um"), std::string("cm"), "openai"), "");
    EXPECT_EQ(choose_model(std::nullopt, std::string(""), std::string(""), "openai"), "");
}

}  // namespace
