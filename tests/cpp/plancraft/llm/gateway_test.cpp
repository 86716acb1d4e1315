/*
 * Checks how a model call is put together, sent and counted. The first tests call the token
 * estimate and the provider and model choices directly; the later ones run call_ai_api over
 * FakeGateway, which supplies settings and answers and records the requests, the usage and the
 * inputs of the JSON parser. A call picks its provider and model, sends the request, counts the
 * usage of an answer that arrived, and in JSON mode passes that answer through the parser. The
 * records keep growing for the life of a fake, so tests that make several calls read them by
 * index.
 */
#include "services/report/plancraft/llm/gateway.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "common/errors.hpp"
#include "services/report/plancraft/llm/model_call.hpp"

namespace {

using namespace plancraft::llm;

// The estimate is the word count times 1.3 with the fraction dropped: 3 words give 3.9 and so 3, 7
// words give 9.1 and so 9, and 10 words give exactly 13.
TEST(Tokens, WordsTimesOnePointThreeDropped) {
    EXPECT_EQ(estimate_tokens(""), 0);
    EXPECT_EQ(estimate_tokens(" \n\t\u3000"), 0);
    EXPECT_EQ(estimate_tokens("a  b  c\n"), 3);
    EXPECT_EQ(estimate_tokens("1 2 3 4 5 6 7"), 9);
    EXPECT_EQ(estimate_tokens("1 2 3 4 5 6 7 8 9 10"), 13);
    EXPECT_EQ(estimate_tokens("가\u00a0나\u2003다"), 3);  // Unicode spaces separate words
}

// An empty provider from the caller falls through to the next choice, but an empty model from the
// caller is final. When all three providers are empty texts the result is empty too, and the
// default "openai" comes in only when none is set.
TEST(Choice, ProviderAndModel) {
    EXPECT_EQ(choose_provider(std::nullopt, std::nullopt, std::nullopt), "openai");
    EXPECT_EQ(choose_provider(std::string(""), std::string(""), std::string("")), "");
    EXPECT_EQ(choose_provider(std::string(""), std::string("vllm"), std::nullopt), "vllm");
    // The key is upper-cased, but the default model is chosen by the exact spelling "ollama", so
    // "Ollama" gets the general default.
    EXPECT_EQ(model_key("Ollama"), "OLLAMA_MODEL");
    EXPECT_EQ(choose_model(std::nullopt, std::nullopt, std::nullopt, "ollama"), "pelduran:latest");
    EXPECT_EQ(choose_model(std::nullopt, std::nullopt, std::nullopt, "Ollama"), "gpt-4o-mini");
    EXPECT_EQ(choose_model(std::string(""), std::string("um"), std::string("cm"), "openai"), "");
    EXPECT_EQ(choose_model(std::nullopt, std::string(""), std::string(""), "openai"), "");
}

}  // namespace

// ---- the call_ai_api stage over a fake report object -----------------------------

namespace {

using plancraft::HostRef;
using plancraft::HostValue;
using namespace plancraft::llm;

struct Text final : HostValue {
    explicit Text(std::string t) : text(std::move(t)) {}
    std::string text;
};
HostRef text(std::string t) { return std::make_shared<Text>(std::move(t)); }
std::string text_of(const HostRef &ref) { return ref ? static_cast<const Text &>(*ref).text : "<none>"; }

// The client answers `answer` (counted as `answer_text`) or fails as `fail` says.
class FakeGateway final : public GatewayHost {
  public:
    std::optional<std::string> user_provider_, user_model_;
    std::map<std::string, std::string> config;
    std::string answer = "답변", answer_text = "답변";
    bool answer_is_map = false;
    std::string fail;  // "", "error" or "interrupt"
    std::vector<ModelRequest> requests;
    std::vector<CallUsage> counted;
    std::vector<std::string> json_inputs;

    std::optional<std::string> user_provider() override { return user_provider_; }
    std::optional<std::string> user_model() override { return user_model_; }
    HostRef load_config() override { return nullptr; }
    // The handle from load_config is null and is ignored here; the settings come from the config
    // map.
    std::optional<std::string> config_value(const HostRef &, const std::string &key) override {
        auto it = config.find(key);
        if (it == config.end()) return std::nullopt;
        return it->second;
    }
    std::string prompt_text(const HostRef &prompt) override { return text_of(prompt); }
    ModelAnswer generate(const GatewayCall &, const ModelRequest &request) override {
        // The request is recorded before a failure is raised, so a failed call still shows up in
        // requests.
        requests.push_back(request);
        if (fail == "error") throw common::HostErrorAs<common::RuntimeError>("서버 오류", nullptr);
        if (fail == "interrupt") throw common::Interrupt{};
        return {text(answer), text(answer_text), answer_text, answer_is_map};
    }
    void track_usage(const CallUsage &usage) override { counted.push_back(usage); }
    HostRef process_json_response(const HostRef &input, const HostRef &) override {
        json_inputs.push_back(text_of(input));
        return text("parsed");
    }
};

GatewayCall call_of(std::string prompt, bool json_mode = false) {
    GatewayCall call;
    call.prompt = text(std::move(prompt));
    call.json_mode = json_mode;
    return call;
}

// Every case sends one request and has to use the same model for the request and for the usage
// count, since the count belongs to the model that was really asked.
TEST(ModelCall, ChoosesFromCallerObjectAndConfigurationInThatOrder) {
    struct Case {
        std::map<std::string, std::string> config;
        std::optional<std::string> user_provider, user_model, provider, model;
        std::string sent_provider, sent_model;
    };
    // The fields are the configuration, the object's provider and model, the caller's provider and
    // model, and the two expected values. In the fourth case the caller's empty provider gives way
    // to the object's, which beats the configuration; in the last the caller's empty model stays
    // empty in spite of "um" and "cm".
    const std::vector<Case> cases = {
        {{}, {}, {}, {}, {}, "openai", "gpt-4o-mini"},
        {{{"USE_LLM", "ollama"}}, {}, {}, {}, {}, "ollama", "pelduran:latest"},
        {{{"USE_LLM", "ollama"}, {"OLLAMA_MODEL", "m1"}}, {}, {}, {}, {}, "ollama", "m1"},
        {{{"USE_LLM", "vllm"}}, std::string("anthropic"), {}, std::string(""), {}, "anthropic", "gpt-4o-mini"},
        {{{"OPENAI_MODEL", "cm"}}, {}, std::string("um"), {}, std::string(""), "openai", ""},
    };
    for (const auto &c : cases) {
        FakeGateway host;
        host.config = c.config;
        host.user_provider_ = c.user_provider;
        host.user_model_ = c.user_model;
        GatewayCall call = call_of("a b c");
        call.provider = c.provider;
        call.model = c.model;
        EXPECT_EQ(text_of(call_ai_api(host, call)), "답변");
        ASSERT_EQ(host.requests.size(), 1u);
        EXPECT_EQ(host.requests[0].provider, c.sent_provider);
        EXPECT_EQ(host.requests[0].model, c.sent_model);
        ASSERT_EQ(host.counted.size(), 1u);
        EXPECT_EQ(host.counted[0].model, c.sent_model);
    }
}

// JSON mode lowers the temperature from 0.7 to 0.3 and the token limit from 8000 to 4000. Without
// it the parser is not called at all.
TEST(ModelCall, ModesSetSamplingAndJsonAnswersGoThroughTheParser) {
    FakeGateway host;
    EXPECT_EQ(text_of(call_ai_api(host, call_of("질문"))), "답변");
    EXPECT_EQ(host.requests[0].sampling.temperature, 0.7);
    EXPECT_EQ(host.requests[0].sampling.max_tokens, 8000);
    EXPECT_EQ(host.requests[0].request_type, "report_generation");
    EXPECT_EQ(host.requests[0].source, "document");
    EXPECT_TRUE(host.json_inputs.empty());

    // A text answer reaches the parser as it came; a map as its JSON text.
    host.answer = host.answer_text = "설명 {\"a\": 1}";
    EXPECT_EQ(text_of(call_ai_api(host, call_of("질문", true))), "parsed");
    EXPECT_EQ(host.requests[1].sampling.temperature, 0.3);
    EXPECT_EQ(host.requests[1].sampling.max_tokens, 4000);
    // The handle and its text differ on purpose here, so the recorded input shows which of the two
    // went to the parser.
    host.answer = "<dict>";
    host.answer_text = "{\"a\": 1}";
    host.answer_is_map = true;
    call_ai_api(host, call_of("질문", true));
    EXPECT_EQ(host.json_inputs, (std::vector<std::string>{"설명 {\"a\": 1}", "{\"a\": 1}"}));
}

// The prompt has 3 words, 3.9 before the fraction is dropped, and the answer has 2, giving 2.6 and
// so 2. The bytes also have to reach the request unchanged. The answer is counted from
// answer_text, as the default answer is a single word and would give 1.
TEST(ModelCall, CountsWordsOfPromptAndAnswerIncludingLoneSurrogates) {
    FakeGateway host;
    // "\ud800" as it crosses (its three-byte form): one non-space character.
    host.answer_text = "x \xed\xb0\x80y";
    call_ai_api(host, call_of("a \xed\xa0\x80 b"));
    ASSERT_EQ(host.counted.size(), 1u);
    EXPECT_EQ(host.requests[0].prompt, "a \xed\xa0\x80 b");
    EXPECT_EQ(host.counted[0].prompt_tokens, 3);
    EXPECT_EQ(host.counted[0].completion_tokens, 2);
    EXPECT_EQ(host.counted[0].provider, "openai");
}

// Both requests are sent, yet neither adds to the usage, because counting happens only once an
// answer has come back.
TEST(ModelCall, AFailedRequestIsNotCountedAndInterruptsPassThrough) {
    FakeGateway host;
    host.fail = "error";
    EXPECT_THROW(call_ai_api(host, call_of("p")), common::RuntimeError);
    host.fail = "interrupt";
    bool interrupted = false;
    // The std::exception handler stands first on purpose: if Interrupt derived from that class it
    // would land there and fail the test, since code that handles ordinary errors would then
    // swallow it too.
    try {
        call_ai_api(host, call_of("p"));
    } catch (const std::exception &) {
        ADD_FAILURE() << "an interrupt was caught as an ordinary error";
    } catch (const common::Interrupt &) {
        interrupted = true;
    }
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(host.requests.size(), 2u);
    EXPECT_TRUE(host.counted.empty());
}

}  // namespace
