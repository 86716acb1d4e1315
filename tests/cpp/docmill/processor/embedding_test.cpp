/*
 * Checks plain embedding, the switch for enhanced embedding and the enhanced result with its
 * fallbacks, all against scripted models. Source hands out a GPU or a CPU model and records each
 * request, so a test can see whether a retry on the CPU took place. Enhanced adds a scripted
 * question generator and wires everything into the dependencies that run() passes on. Log lines
 * are captured and compared as exact text, so their wording and order are part of the tested
 * behaviour.
 */
#include "plugins/rag/docmill/processor/embedding.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "tests/cpp/docmill/log_capture.hpp"

using common::Value;
using docmill::Vector;
using docmill_test::LogCapture;

namespace {

// A model whose answers come from a script: each embed_query call pops one.
struct ScriptedModel : docmill::EmbeddingModel {
    // Runs for every text; a script plays a failing model by throwing or by returning an empty
    // vector. Set it before the model is used, since calling an empty std::function throws
    // std::bad_function_call.
    std::function<Vector(const std::string &)> answer;
    std::vector<std::string> seen;
    Vector embed_query(const std::string &text) override {
        // Recorded before the script runs, so texts whose embedding fails are listed too.
        seen.push_back(text);
        return answer(text);
    }
};

// Model supplier with two ways to fail: the fail hook runs first and may throw, then give_none
// yields a null model. The request is recorded before either, so failed lookups count as well.
struct Source : docmill::EmbeddingModelSource {
    std::shared_ptr<ScriptedModel> gpu = std::make_shared<ScriptedModel>();
    std::shared_ptr<ScriptedModel> cpu = std::make_shared<ScriptedModel>();
    bool give_none = false;
    std::function<void()> fail;
    std::vector<bool> requests;  // force_cpu of every get()
    std::shared_ptr<docmill::EmbeddingModel> get(bool force_cpu) override {
        requests.push_back(force_cpu);
        if (fail) fail();
        if (give_none) return nullptr;
        return force_cpu ? std::static_pointer_cast<docmill::EmbeddingModel>(cpu) : gpu;
    }
};

// Different arguments give different vectors, which shows who answered: vec(7) is {7, 8} and is
// used for the CPU model.
Vector vec(double a) { return {a, a + 1}; }

// Returns the message of the expected exception type. Another std::exception comes back with a
// "wrong kind: " prefix, so the comparison fails and still shows what was thrown. The handler for
// E must stay first, or the general one would catch it. Anything not derived from std::exception
// passes through.
template <class E>
std::string error_of(const std::function<void()> &f) {
    try {
        f();
    } catch (const E &e) {
        return e.what();
    } catch (const std::exception &e) {
        return std::string("wrong kind: ") + e.what();
    }
    return "no error";
}

}  // namespace

TEST(CreateEmbedding, TrimsAndCutsAtCodePoints) {
    Source s;
    s.gpu->answer = [](const std::string &) { return vec(1); };
    // Trimming covers the ideographic space U+3000 as well as ASCII blanks, while the space
    // between the words stays.
    EXPECT_EQ(docmill::create_embedding(s, " \t한국 어\u3000\n"), vec(1));
    EXPECT_EQ(s.gpu->seen.back(), "한국 어");

    std::string exact;
    // Each of these characters takes three bytes in UTF-8, so the text is 24576 bytes long. A
    // limit counted in bytes would cut it; one counted in code points does not.
    for (int i = 0; i < 8192; ++i) exact += "가";
    {
        LogCapture log;
        // The length is measured after trimming: 8292 code points come in, 8192 remain, and
        // nothing is cut or logged.
        docmill::create_embedding(s, std::string(100, ' ') + exact);
        EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_EQ(s.gpu->seen.back(), exact);

    LogCapture log;
    // One code point over the limit: the last character is dropped and the message gives the
    // length before the cut, 8193.
    docmill::create_embedding(s, exact + "나");
    EXPECT_EQ(s.gpu->seen.back(), exact);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO: 텍스트가 너무 깁니다 (8193 > 8192). 잘라서 처리합니다."});
}

TEST(CreateEmbedding, InputErrorsAfterTheModelIsFetched) {
    Source s;
    s.gpu->answer = [](const std::string &) { return vec(1); };
    {
        LogCapture log;
        EXPECT_EQ(error_of<common::ValueError>([&] { docmill::create_embedding(s, ""); }),
                  "텍스트가 비어있거나 문자열이 아닙니다");
        EXPECT_EQ(log.lines(), std::vector<std::string>{
                                   "ERROR: 임베딩 생성을 위한 입력 검증 실패: 텍스트가 비어있거나 문자열이 아닙니다"});
    }
    // The model was requested although the text was empty, which fixes the order: model lookup
    // first, input check second.
    EXPECT_EQ(s.requests.size(), 1u);
    // Text that is not empty but trims to nothing has its own message. The control character \x1c
    // counts as whitespace here.
    EXPECT_EQ(error_of<common::ValueError>([&] { docmill::create_embedding(s, " \t\n\u3000\x1c"); }),
              "전처리 후 텍스트가 비어있습니다");
    // No model wins over an empty text.
    s.give_none = true;
    LogCapture log;
    EXPECT_EQ(error_of<common::RuntimeError>([&] { docmill::create_embedding(s, ""); }),
              "임베딩 모델을 초기화할 수 없습니다");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR: 임베딩 생성 실패: 임베딩 모델을 초기화할 수 없습니다"});
}

TEST(CreateEmbedding, ModelFailureLadder) {
    // One failure script for both models with the outcome it should lead to. An empty string means
    // something different in each of the first three fields.
    struct Case {
        std::string message;      // what the GPU model throws ("" = returns an empty vector)
        std::string cpu_message;  // what the CPU model throws ("" = answers, "-" = returns empty)
        std::string error;        // "" = success through the retry
        std::vector<std::string> lines;
    };
    // Contains the exact phrase "CUDA out of memory", which ends the attempt without a CPU retry
    // even though the CPU model in that row would answer.
    const std::string oom = "CUDA out of memory. Tried to allocate 2 GiB";
    // Messages with "CUDA error" or "no kernel image is available" lead to a second attempt on the
    // CPU. The match is case-sensitive, so "cuda error" is reported as a plain model error, and so
    // is an empty vector from the GPU model. If the CPU attempt throws or returns nothing, the
    // error names the failed switch and not the first failure.
    const Case table[] = {
        {oom,
         "",
         "CUDA 메모리 부족: " + oom,
         {"INFO: 임베딩 생성 중 오류 발생: " + oom, "INFO: 실제 CUDA 메모리 부족 오류 발생",
          "ERROR: 임베딩 생성 실패: CUDA 메모리 부족: " + oom}},
        // A memory message that also says "CUDA error" is retried: the memory test needs the exact phrase.
        {"CUDA error: out of memory",
         "",
         "",
         {"INFO: 임베딩 생성 중 오류 발생: CUDA error: out of memory",
          "INFO: GPU 호환성 문제 감지, CPU로 전환하여 재시도"}},
        {"no kernel image is available for execution",
         "boom",
         "CPU 전환 실패: boom",
         {"INFO: 임베딩 생성 중 오류 발생: no kernel image is available for execution",
          "INFO: GPU 호환성 문제 감지, CPU로 전환하여 재시도", "ERROR: 임베딩 생성 실패: CPU 전환 실패: boom"}},
        {"CUDA error: illegal address", "-", "CPU 전환 실패: CPU 모델 임베딩 생성 실패", {}},
        {"cuda error (lower case)", "", "임베딩 모델 오류: cuda error (lower case)", {}},
        {"",
         "",
         "임베딩 모델 오류: 임베딩 생성 결과가 비어있습니다",
         {"INFO: 임베딩 생성 중 오류 발생: 임베딩 생성 결과가 비어있습니다",
          "ERROR: 임베딩 생성 실패: 임베딩 모델 오류: 임베딩 생성 결과가 비어있습니다"}},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.message);
        Source s;
        s.gpu->answer = [&](const std::string &) -> Vector {
            if (c.message.empty()) return {};
            throw std::runtime_error(c.message);
        };
        s.cpu->answer = [&](const std::string &) -> Vector {
            if (c.cpu_message == "-") return {};
            if (!c.cpu_message.empty()) throw std::runtime_error(c.cpu_message);
            return vec(7);
        };
        LogCapture log;
        if (c.error.empty()) {
            // The surrounding blanks show that the retry receives the trimmed text, not the raw
            // input.
            EXPECT_EQ(docmill::create_embedding(s, "  text "), vec(7));
            EXPECT_EQ(s.cpu->seen, std::vector<std::string>{"text"});
            // Exactly two lookups: the normal one, then one that forces the CPU.
            EXPECT_EQ(s.requests, (std::vector<bool>{false, true}));
        } else {
            EXPECT_EQ(error_of<common::RuntimeError>([&] { docmill::create_embedding(s, "text"); }), c.error);
        }
        auto lines = log.lines();
        // Rows without expected lines check only the error message.
        if (!c.lines.empty()) EXPECT_EQ(lines, c.lines);
    }
}

TEST(CreateEmbedding, FailureOfTheModelServiceIsWrapped) {
    Source s;
    // An exception from the lookup itself, not from a model, gets the general wrapper text; a
    // common::RuntimeError keeps its own message.
    s.fail = [] { throw docmill::ForeignError("disk gone"); };
    LogCapture log;
    EXPECT_EQ(error_of<common::RuntimeError>([&] { docmill::create_embedding(s, "x"); }),
              "임베딩 생성 중 오류 발생: disk gone");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR: 예상치 못한 오류 발생: disk gone"});
    // The service's own runtime error passes unchanged.
    s.fail = [] { throw common::RuntimeError("lock broken"); };
    EXPECT_EQ(error_of<common::RuntimeError>([&] { docmill::create_embedding(s, "x"); }), "lock broken");
}

TEST(CreateEmbedding, InterruptPassesEveryGuard) {
    Source s;
    s.gpu->answer = [](const std::string &) -> Vector { throw docmill::Interrupt{}; };
    // The interrupt has to leave with its own type, and it must not be taken for a GPU failure
    // that starts a CPU retry.
    EXPECT_THROW(docmill::create_embedding(s, "x"), docmill::Interrupt);
    EXPECT_TRUE(s.cpu->seen.empty());
}

// ---- enhanced embedding -----------------------------------------------------------

namespace {

struct FakeGenerator : docmill::QuestionGenerator {
    std::function<Value(const std::string &)> answer;
    Value generate_questions_and_keywords(const std::string &chunk) override { return answer(chunk); }
};

// Fixture for one enhanced embedding call. Tests change the record, the flags or the model script
// first, then call run() and look at the counters and inputs it collected.
struct Enhanced {
    Source source;
    // A complete generator answer. Tests replace the questions or erase a key; chunk_hash is not
    // among the result keys they expect.
    Value record =
        Value::parse(R"({"questions": ["q1", "q2"], "keywords": ["k"], "topics": ["t"], "chunk_hash": "h"})");
    bool generator_fails = false;
    int generators_made = 0;
    std::vector<std::string> generator_inputs;

    Enhanced() {
        // Vectors tell the texts apart: chunk -> 1, "qN" -> N*10, anything else fails.
        source.gpu->answer = [](const std::string &t) -> Vector {
            if (t == "chunk") return {1.0, 2.0};
            // For "q3" the digit gives {30, 0}. Other texts, such as "bad", reach the throw below
            // and play a question that cannot be embedded.
            if (t.size() == 2 && t[0] == 'q') return {10.0 * (t[1] - '0'), 0.0};
            throw std::runtime_error("cannot embed " + t);
        };
    }

    // Null or empty settings make the call fall back on settings_source, which has the feature
    // switched off. The log is copied to lines only when the call returns, so after an exception
    // lines is left as it was.
    Value run(const std::string &text, std::optional<Value> settings, std::vector<std::string> *lines = nullptr) {
        docmill::EnhancedEmbeddingDeps deps;
        deps.models = &source;
        deps.settings_source = [] {
            return Value::parse(R"({"use_enhanced_embedding": false, "enhanced_embedding_strategy": "questions"})");
        };
        deps.make_generator = [this]() -> std::unique_ptr<docmill::QuestionGenerator> {
            // Counted before the possible throw, so failed attempts to make a generator are
            // included.
            ++generators_made;
            if (generator_fails) throw common::RuntimeError("provider down");
            auto g = std::make_unique<FakeGenerator>();
            // The script captures this fixture, so a generator must not outlive it.
            g->answer = [this](const std::string &chunk) {
                generator_inputs.push_back(chunk);
                return record;
            };
            return g;
        };
        LogCapture log;
        Value r = docmill::create_enhanced_embedding(deps, text, settings);
        if (lines) *lines = log.lines();
        return r;
    }
};

// Builds settings in which a discarded argument leaves its key out, while null is stored as a real
// value.
Value settings_with(Value sw, Value strategy) {
    Value s = Value::object();
    if (!sw.is_discarded()) s["use_enhanced_embedding"] = sw;
    if (!strategy.is_discarded()) s["enhanced_embedding_strategy"] = strategy;
    // Keeps the object from being empty. With both arguments absent it would otherwise be {},
    // which makes the call read settings_source and find the feature switched off.
    s["other"] = 1;
    return s;
}

// Marker for a missing key. Null cannot serve, because a null switch is a case of its own with the
// opposite result.
const Value ABSENT = Value(Value::value_t::discarded);

// Keys in iteration order. The expected lists are not alphabetical, so the comparisons also
// require that a result keeps the order in which its keys were added.
std::vector<std::string> keys_of(const Value &v) {
    std::vector<std::string> k;
    for (auto it = v.begin(); it != v.end(); ++it) k.push_back(it.key());
    return k;
}

}  // namespace

TEST(EnhancedEmbedding, SwitchReading) {
    struct Case {
        Value value;
        bool on;
    };
    // A missing switch means on, but null means off. Among strings only "true" and "yes" appear
    // here as on, so the string "1" is off while the number 1 is on.
    const Case table[] = {{ABSENT, true},   {true, true},           {false, false},   {"true", true},
                          {"yes", true},    {"false", false},       {"False", false}, {"no", false},
                          {"", false},      {"1", false},           {1, true},        {0, false},
                          {nullptr, false}, {Value::array(), false}};
    for (const auto &c : table) {
        // The null pointer stands for a missing key; a JSON null is passed as a pointer to a null
        // value.
        const Value *p = c.value.is_discarded() ? nullptr : &c.value;
        EXPECT_EQ(docmill::enhanced_embedding_switch(p), c.on) << (p ? c.value.dump() : "absent");
    }
}

TEST(EnhancedEmbedding, SwitchedOffGivesThePlainShapeWithoutAGenerator) {
    Enhanced e;
    std::vector<std::string> lines;
    Value r = e.run("chunk", settings_with("false", ABSENT), &lines);
    EXPECT_EQ(r, Value::parse(
                     R"({"embedding": [1.0, 2.0], "questions": [], "keywords": [], "topics": [], "enhanced": false})"));
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"embedding", "questions", "keywords", "topics", "enhanced"}));
    EXPECT_EQ(e.generators_made, 0);
    EXPECT_EQ(lines, std::vector<std::string>{"INFO: [임베딩] 기본 임베딩 모드 사용 (설정에서 비활성화됨)"});
    // Null and {} settings read fresh ones (switched off there).
    EXPECT_FALSE(e.run("chunk", std::nullopt)["enhanced"].get<bool>());
    EXPECT_FALSE(e.run("chunk", Value::object())["enhanced"].get<bool>());
    EXPECT_EQ(e.generators_made, 0);
}

TEST(EnhancedEmbedding, StrategiesChooseTheStoredVector) {
    struct Case {
        Value strategy;
        Value questions;
        Value want_embedding;
        size_t question_vectors;
        const char *line;  // the choice line, or nullptr
    };
    // Hybrid stores the mean of the chunk vector and the question vectors: {1, 2} and {30, 0} give
    // {15.5, 1}. The questions strategy stores the first question vector that could be made. An
    // unrecognised spelling such as "HYBRID" keeps the chunk vector, though the questions are
    // still embedded. Only the first five list entries are tried, before failures are dropped: in
    // the row starting with "bad", q3, q4 and q5 give three vectors and q6 is never reached. An
    // entry that is not a string is skipped.
    const Case table[] = {
        {ABSENT, Value::parse(R"(["q1","q2"])"), Value::parse("[10.0, 0.0]"), 2,
         "INFO: [QuestionEmbedding] 질문 기반 임베딩 사용"},
        {"hybrid", Value::parse(R"(["q3"])"), Value::parse("[15.5, 1.0]"), 1,
         "INFO: [QuestionEmbedding] 하이브리드 임베딩 사용"},
        // five of seven questions embedded; mean of six vectors
        {"hybrid", Value::parse(R"(["q1","q2","q3","q4","q5","q6","q7"])"),
         Value::array({(1.0 + 10 + 20 + 30 + 40 + 50) / 6, 2.0 / 6}), 5, nullptr},
        {"Questions", Value::parse(R"(["q1"])"), Value::parse("[1.0, 2.0]"), 1, nullptr},
        {"HYBRID", Value::parse(R"(["q1"])"), Value::parse("[1.0, 2.0]"), 1, nullptr},
        {"questions", Value::array(), Value::parse("[1.0, 2.0]"), 0, nullptr},
        // the second question is empty, the first cannot be embedded: the stored one is question 3's
        {"questions", Value::parse(R"(["bad", "", "q3", "q4", "q5", "q6"])"), Value::parse("[30.0, 0.0]"), 3, nullptr},
        {"questions", Value::parse(R"([7, "q2"])"), Value::parse("[20.0, 0.0]"), 1, nullptr},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.questions.dump() + " " + c.strategy.dump());
        Enhanced e;
        e.record["questions"] = c.questions;
        std::vector<std::string> lines;
        Value r = e.run("chunk", settings_with(ABSENT, c.strategy), &lines);
        EXPECT_EQ(keys_of(r), (std::vector<std::string>{"embedding", "original_embedding", "question_embeddings",
                                                        "questions", "keywords", "topics", "enhanced", "strategy"}));
        EXPECT_EQ(r["embedding"], c.want_embedding);
        EXPECT_EQ(r["original_embedding"], Value::parse("[1.0, 2.0]"));
        EXPECT_EQ(r["question_embeddings"].size(), c.question_vectors);
        EXPECT_EQ(r["questions"], c.questions);
        // A missing strategy is reported as "questions"; a given one is echoed unchanged, even if
        // it is not recognised.
        EXPECT_EQ(r["strategy"], c.strategy.is_discarded() ? Value("questions") : c.strategy);
        EXPECT_TRUE(r["enhanced"].get<bool>());
        EXPECT_EQ(e.generator_inputs, std::vector<std::string>{"chunk"});
        ASSERT_GE(lines.size(), 1u);
        EXPECT_EQ(lines.front(), "INFO: [QuestionEmbedding] 예상 질문 기반 임베딩 생성 시작");
        // The logged number is the size of the whole list, so seven questions log 7 although five
        // are embedded.
        if (!c.questions.empty())
            EXPECT_EQ(lines[1],
                      "INFO: [QuestionEmbedding] " + std::to_string(c.questions.size()) + "개 예상 질문 임베딩 생성");
        if (c.line) EXPECT_EQ(lines.back(), c.line);
    }
}

TEST(EnhancedEmbedding, HybridMeanOfSixIsSumOverSix) {
    Enhanced e;
    e.source.gpu->answer = [](const std::string &t) -> Vector {
        if (t == "chunk") return {0.1, 0.7};
        return {0.2 * (t[1] - '0'), 0.3};
    };
    e.record["questions"] = Value::parse(R"(["q1","q2","q3","q4","q5"])");
    Value r = e.run("chunk", settings_with("true", "hybrid"));
    // Added in the order chunk, q1 to q5, because floating-point sums depend on order and the
    // comparison is exact. The sums are about 3.1 and 2.2, each divided once by six; averaging
    // step by step could differ in the last digit.
    double sum0 = 0.1, sum1 = 0.7;
    for (int i = 1; i <= 5; ++i) sum0 += 0.2 * i, sum1 += 0.3;
    EXPECT_EQ(r["embedding"], Value::parse("[" + common::dumps(sum0 / 6) + ", " + common::dumps(sum1 / 6) + "]"));
}

TEST(EnhancedEmbedding, Fallbacks) {
    {  // generator cannot be made
        Enhanced e;
        e.generator_fails = true;
        std::vector<std::string> lines;
        Value r = e.run("chunk", settings_with(true, ABSENT), &lines);
        EXPECT_EQ(keys_of(r), (std::vector<std::string>{"embedding", "questions", "keywords", "topics", "enhanced",
                                                        "fallback_reason"}));
        EXPECT_EQ(r["fallback_reason"], "generation_failed");
        // The warning is written at INFO level with "WARNING:" inside the message, hence both
        // prefixes.
        EXPECT_EQ(lines.back(),
                  "INFO: WARNING: [QuestionEmbedding] 예상 질문 생성 실패 - 기본 임베딩 사용: provider down");
    }
    {  // a record without keywords
        Enhanced e;
        e.record.erase("keywords");
        std::vector<std::string> lines;
        Value r = e.run("chunk", settings_with(true, ABSENT), &lines);
        EXPECT_EQ(r["fallback_reason"], "unexpected_error");
        // The error text is the missing key in single quotes.
        EXPECT_EQ(r["error"], "'keywords'");
        // The record did contain questions, but the fallback result discards them and returns the
        // plain shape.
        EXPECT_EQ(r["questions"], Value::array());
        EXPECT_EQ(lines.back(), "INFO: WARNING: [QuestionEmbedding] 생성 실패 - 기본 임베딩 사용: 'keywords'");
    }
    {  // hybrid over vectors of unequal length
        Enhanced e;
        e.source.gpu->answer = [](const std::string &t) -> Vector { return t == "chunk" ? Vector{1, 2} : Vector{1}; };
        // The chunk has two components and each question one, so no mean can be formed and the
        // chunk's own vector is stored.
        Value r = e.run("chunk", settings_with(true, "hybrid"));
        EXPECT_EQ(r["fallback_reason"], "unexpected_error");
        EXPECT_EQ(r["embedding"], Value::parse("[1.0, 2.0]"));
    }
    {  // a blank chunk: generator asked first, then two failed embeddings, the input error leaves
        Enhanced e;
        std::vector<std::string> lines;
        EXPECT_THROW(e.run("   ", settings_with(true, ABSENT), &lines), common::ValueError);
        // The generator received the blanks untrimmed, before any embedding rejected them.
        EXPECT_EQ(e.generator_inputs, std::vector<std::string>{"   "});
    }
}
