// The two semantic attempts: what each service answer leads to, their log
// lines in order, the records they make, and the device of the second one.
#include "plugins/rag/docmill/chunking/semantic_attempts.hpp"

#include <stdexcept>

#include "common/errors.hpp"
#include "plugins/rag/docmill/chunking/split_text.hpp"
#include "tests/cpp/docmill/log_capture.hpp"

using namespace docmill::chunking;
namespace models = docmill::models;
using common::Value;
using docmill_test::LogCapture;
using Strings = std::vector<std::string>;

namespace {

// A text's direction is its count of mountains against its count of seas,
// so the splitter (which embeds each sentence with its neighbours) cuts where
// the topic changes.
class TopicEmbeddings : public Embeddings {
  public:
    // Mutable because embed_documents is const in the interface, yet the tests need to see that
    // the model was really used.
    mutable int calls = 0;
    std::vector<std::vector<float>> embed_documents(const std::vector<std::string> &texts) const override {
        ++calls;
        std::vector<std::vector<float>> out;
        for (const auto &t : texts)
            out.push_back({static_cast<float>(count(t, "산")), static_cast<float>(count(t, "바다"))});
        return out;
    }

  private:
    // Counts occurrences that do not overlap, since the search resumes after the word just found.
    // The word must not be empty: the step would then be zero and the loop would not end.
    static size_t count(const std::string &text, const std::string &word) {
        size_t n = 0;
        for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
        return n;
    }
};

// With one neighbour on either side the four sentence groups count [2,0] [2,1] [1,2] [0,2]. Their
// cosine distances are about .106, .2 and .106, and the 95th percentile is about .19, so the one
// cut falls between the second and third sentence. The tests that expect two chunks depend on
// this.
const std::string TEXT = "산은 높다. 산에 오른다. 바다는 넓다. 바다에 간다.";

// These lines are compared character for character, so a change of wording in the attempts must be
// repeated here.
const std::string FIRST_FAILED = "시맨틱 청킹이 실패했습니다. 기본 청킹 방식으로 전환합니다.";
const std::string NO_MODEL = "시맨틱 모델 초기화 실패 - 기본 청킹으로 폴백합니다.";
const std::string B_START = "기존 SemanticChunker를 사용하여 시맨틱 청킹을 시도합니다.";
const std::string B_EMPTY = "기존 방식의 시맨틱 청킹도 실패했습니다. 기본 청킹 방식으로 전환합니다.";

ServiceAnswer ok(Value result) { return ServiceAnswer{200, std::move(result)}; }
// The shape of a successful answer. The chunks are passed on unchecked, which lets tests put in an
// empty list, blank strings or elements that are not text.
Value chunks_answer(Value chunks) { return Value{{"success", true}, {"chunks", std::move(chunks)}}; }

// Fakes for everything the attempts reach through their ports, with counters for what was asked. A
// test sets the fields it needs, calls ports(), runs an attempt and reads the counters afterwards.
struct Harness {
    // Has no default: a test must set it before an attempt runs, because calling an empty
    // std::function throws std::bad_function_call.
    std::function<ServiceAnswer()> answer;
    bool has_model = true;
    int exchanges = 0;
    int model_requests = 0;
    std::vector<models::ConstructionParams> constructed;
    std::shared_ptr<TopicEmbeddings> shared = std::make_shared<TopicEmbeddings>();
    Value settings = Value::object();
    std::optional<std::string> main_process;
    models::RuntimeSeams seams;
    std::function<std::shared_ptr<const Embeddings>()> construct_result = [] {
        return std::make_shared<TopicEmbeddings>();
    };
    std::optional<Strings> split_result;  // set: the splitter's answer

    // The lambdas hold this, so the harness must outlive the ports and stay where it is. They read
    // the fields when called, so later changes to the fields are seen, with one exception: whether
    // split is replaced at all is settled here.
    SemanticPorts ports() {
        SemanticPorts p;
        p.exchange = [this](const std::string &text) {
            // Both attempts must send the text to the service unchanged; this check runs on each
            // exchange of every test that uses the harness.
            EXPECT_EQ(text, TEXT);
            ++exchanges;
            return answer();
        };
        p.shared_model = [this]() -> std::shared_ptr<const Embeddings> {
            // Counted before has_model is looked at, so a request that yields no model still
            // counts as one.
            ++model_requests;
            return has_model ? shared : nullptr;
        };
        p.construct = [this](const models::ConstructionParams &params) {
            // Recorded before the result is made, so the parameters are kept even when
            // construct_result throws.
            constructed.push_back(params);
            return construct_result();
        };
        p.settings = [this] { return settings; };
        p.cache_dir = [] { return std::string("/cache/models"); };
        p.env = [this](const std::string &name) {
            // Fails the test if an attempt reads some other environment variable.
            EXPECT_EQ(name, "MORVO_MAIN_PROCESS");
            return main_process;
        };
        p.seams = [this] { return seams; };
        // Without a preset answer the port keeps the default from SemanticPorts, and the text is
        // then really cut with the topic vectors.
        if (split_result)
            p.split = [this](std::shared_ptr<const Embeddings>, const std::string &) { return *split_result; };
        return p;
    }
};

Strings texts(const std::vector<ChunkRecord> &records) {
    Strings out;
    for (const auto &r : records) out.push_back(r.text);
    return out;
}

}  // namespace

// The first attempt strips the chunks and drops those left blank. Its records carry an empty
// metadata object, which those of the second attempt lack.
TEST(SemanticFirstAttempt, ServiceChunksAreTrimmedRecordsOnPageOneAndTheModelIsNotAsked) {
    Harness h;
    h.answer = [] { return ok(chunks_answer({"\n\n산은 높다.\n\n", " ", "바다는 넓다."})); };
    LogCapture log;
    auto records = semantic_first_attempt(TEXT, h.ports());
    // The logged number is what the service sent, taken before blanks are dropped: three chunks in
    // the line, two in the records.
    EXPECT_EQ(log.messages(), (Strings{"시맨틱 청킹으로 3개의 청크를 생성했습니다."}));
    ASSERT_TRUE(records);
    EXPECT_EQ(texts(*records), (Strings{"산은 높다.", "바다는 넓다."}));
    for (const auto &r : *records)
        EXPECT_EQ(record_to_value(r),
                  (Value{{"text", r.text}, {"page", 1}, {"total_pages", 1}, {"metadata", Value::object()}}));
    EXPECT_EQ(h.model_requests, 0);
}

// An engaged but empty result differs from no result: it means the attempt has finished, so the
// caller must not go on to the next step.
TEST(SemanticFirstAttempt, AllBlankChunksEndTheCallWithNoRecords) {
    Harness h;
    h.answer = [] { return ok(chunks_answer({" ", "\n", ""})); };
    LogCapture log;
    auto records = semantic_first_attempt(TEXT, h.ports());
    EXPECT_EQ(log.messages(), (Strings{"시맨틱 청킹으로 3개의 청크를 생성했습니다."}));
    ASSERT_TRUE(records);
    EXPECT_TRUE(records->empty());
}

// Answers without chunks are not logged: the shared model cuts instead.
TEST(SemanticFirstAttempt, AnswerWithoutChunksFallsToTheSharedModel) {
    // Two rows carry a usable chunk "a" without a true success flag. If the flag were ignored, "a"
    // would come back in place of the two topic chunks.
    const std::vector<std::pair<std::string, ServiceAnswer>> rows = {
        {"empty chunks", ok(chunks_answer(Value::array()))},
        {"success false", ok(Value{{"success", false}, {"error", "x"}, {"chunks", {"a"}}})},
        {"success missing", ok(Value{{"chunks", {"a"}}})},
        {"chunks missing", ok(Value{{"success", true}})},
        {"status 500", ServiceAnswer{500, std::nullopt}},
    };
    for (const auto &[name, answer] : rows) {
        SCOPED_TRACE(name);
        Harness h;
        // The init capture takes a copy, which also avoids capturing a structured binding by name,
        // something the language did not allow before C++20.
        h.answer = [answer = answer] { return answer; };
        LogCapture log;
        auto records = semantic_first_attempt(TEXT, h.ports());
        EXPECT_EQ(log.messages(), (Strings{"시맨틱 청킹으로 2개의 청크를 생성했습니다."}));
        ASSERT_TRUE(records);
        EXPECT_EQ(texts(*records), (Strings{"산은 높다. 산에 오른다.", "바다는 넓다. 바다에 간다."}));
        // Asked for once, and the next check shows that the model also embedded something and was
        // not just fetched.
        EXPECT_EQ(h.model_requests, 1);
        EXPECT_GE(h.shared->calls, 1);
    }
}

// An exception ends the first attempt at once, unlike an answer without chunks, which moves on to
// the shared model. The throwing rows therefore have a model at hand and still expect zero
// requests.
TEST(SemanticFirstAttempt, FailuresHandOverWithTheirLines) {
    struct Row {
        std::string name;
        std::function<ServiceAnswer()> answer;
        bool has_model;
        Strings lines;
        int model_requests;
    };
    const std::vector<Row> rows = {
        {"refused",
         []() -> ServiceAnswer { throw common::OSError("Failed to connect to 127.0.0.1 port 5600"); },
         true,
         {"시맨틱 청킹 중 오류 발생: Failed to connect to 127.0.0.1 port 5600, 기본 청킹 방식으로 전환합니다."},
         0},
        {"time-out",
         []() -> ServiceAnswer { throw common::TimeoutError("timed out"); },
         true,
         {"시맨틱 청킹 중 오류 발생: timed out, 기본 청킹 방식으로 전환합니다."},
         0},
        {"chunk not text",
         [] {
             // One element of the wrong type discards the whole answer: the valid "a" before it is
             // not kept.
             return ok(chunks_answer({"a", 3}));
         },
         true,
         {"시맨틱 청킹 중 오류 발생: a chunk of the semantic-chunk answer must be str, not number, 기본 청킹 방식으로 "
          "전환합니다."},
         0},
        {"no model", [] { return ok(chunks_answer(Value::array())); }, false, {NO_MODEL, FIRST_FAILED}, 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        h.answer = row.answer;
        h.has_model = row.has_model;
        LogCapture log;
        // No result at all, as opposed to an empty list, tells the caller to carry on with its
        // next step.
        EXPECT_FALSE(semantic_first_attempt(TEXT, h.ports()));
        EXPECT_EQ(log.messages(), row.lines);
        EXPECT_EQ(h.model_requests, row.model_requests);
    }
}

// The captured messages hold no level, so this test reads the printed output instead. The missing
// model is reported as an error, the switch to default chunking as information.
TEST(SemanticFirstAttempt, NoModelLineIsAnErrorLine) {
    Harness h;
    h.answer = [] { return ok(chunks_answer(Value::array())); };
    h.has_model = false;
    testing::internal::CaptureStdout();
    semantic_first_attempt(TEXT, h.ports());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("] ERROR: " + NO_MODEL), std::string::npos) << out;
    EXPECT_NE(out.find("] INFO: " + FIRST_FAILED), std::string::npos) << out;
}

// Here the service's chunks pass through untouched: surrounding spaces stay, the empty chunk
// becomes a record, and 10000 characters are not cut further. Success is silent, whereas the first
// attempt logs a count.
TEST(SemanticSecondAttempt, ServiceChunksComeBackWholeWithoutALine) {
    Harness h;
    const std::string long_chunk(10000, 'x');
    h.answer = [&] { return ok(chunks_answer({" 첫째 ", "", long_chunk, "a"})); };
    LogCapture log;
    auto records = semantic_second_attempt(TEXT, h.ports());
    EXPECT_TRUE(log.messages().empty());
    ASSERT_TRUE(records);
    EXPECT_EQ(texts(*records), (Strings{" 첫째 ", "", long_chunk, "a"}));
    EXPECT_EQ(record_to_value(records->at(1)), (Value{{"text", ""}, {"page", 1}, {"total_pages", 1}}));
    // No local model is built once the service has delivered.
    EXPECT_TRUE(h.constructed.empty());
}

// Every row of the failure table, with the lines of step B that follow.
TEST(SemanticSecondAttempt, ServiceFailuresGoOnToTheLocalSplitter) {
    struct Row {
        std::string name;
        std::function<ServiceAnswer()> answer;
        std::string line;
    };
    // The reason in the line depends on the error key: its text when present, a fixed phrase for
    // an unknown error when the key is absent, and "None" when it is null. An empty chunk list
    // counts as a failure even with success true.
    const std::vector<Row> rows = {
        {"success false",
         [] {
             return ok(Value{{"success", false}, {"error", "모델 없음"}});
         },
         "시맨틱 청킹 실패: 모델 없음, 기존 방식으로 전환합니다."},
        {"empty, no error", [] { return ok(chunks_answer(Value::array())); },
         "시맨틱 청킹 실패: 알 수 없는 오류, 기존 방식으로 전환합니다."},
        {"error null",
         [] {
             return ok(Value{{"success", false}, {"error", nullptr}});
         },
         "시맨틱 청킹 실패: None, 기존 방식으로 전환합니다."},
        {"status 503",
         [] {
             return ServiceAnswer{503, std::nullopt};
         },
         "시맨틱 청킹 API 호출 실패: 503, 기존 방식으로 전환합니다."},
        {"not json", []() -> ServiceAnswer { throw common::ValueError("Expecting value: line 1 column 1 (char 0)"); },
         "시맨틱 청킹 중 오류 발생: Expecting value: line 1 column 1 (char 0), 기존 방식으로 전환합니다."},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        h.answer = row.answer;
        LogCapture log;
        auto records = semantic_second_attempt(TEXT, h.ports());
        EXPECT_EQ(log.messages(), (Strings{row.line, B_START, "기존 방식으로 2개의 청크를 생성했습니다."}));
        ASSERT_TRUE(records);
        EXPECT_EQ(texts(*records), (Strings{"산은 높다. 산에 오른다.", "바다는 넓다. 바다에 간다."}));
        // An assertion, not an expectation, because the next line indexes the first element.
        ASSERT_EQ(h.constructed.size(), 1u);
        const auto &p = h.constructed[0];
        // The harness settings are an empty object, so the default model name is used.
        EXPECT_EQ(p.source, DEFAULT_SEMANTIC_MODEL);
        EXPECT_EQ(p.device, "cpu");
        EXPECT_TRUE(p.normalize);
        EXPECT_FALSE(p.local_files_only);
        EXPECT_EQ(p.cache_folder, "/cache/models");
    }
}

TEST(SemanticSecondAttempt, StepBFailuresYieldNothing) {
    struct Row {
        std::string name;
        std::function<void(Harness &)> setup;
        std::string line;
    };
    // In step B an empty split is a failure and yields no result, while blank chunks from the
    // service end the first attempt with an empty list.
    const std::vector<Row> rows = {
        {"no chunk", [](Harness &h) { h.split_result = Strings{}; }, B_EMPTY},
        {"model not loadable",
         [](Harness &h) {
             h.construct_result = []() -> std::shared_ptr<const Embeddings> {
                 throw common::NotFoundError("model x is not in the cache");
             };
         },
         "기존 시맨틱 청킹 중 오류 발생: model x is not in the cache, 기본 청킹 방식으로 전환합니다."},
        {"runtime missing", [](Harness &h) { h.seams.runtime_loadable = false; },
         "기존 시맨틱 청킹 중 오류 발생: sentence-embedding runtime is not available, 기본 청킹 방식으로 전환합니다."},
        {"probe missing", [](Harness &h) { h.seams.probe_loadable = false; },
         "기존 시맨틱 청킹 중 오류 발생: GPU probe is not available, 기본 청킹 방식으로 전환합니다."},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        h.answer = [] { return ServiceAnswer{500, std::nullopt}; };
        // Must come before ports(), which decides there whether the splitter is replaced; the "no
        // chunk" row would otherwise run the real one.
        row.setup(h);
        LogCapture log;
        EXPECT_FALSE(semantic_second_attempt(TEXT, h.ports()));
        EXPECT_EQ(log.messages(),
                  (Strings{"시맨틱 청킹 API 호출 실패: 500, 기존 방식으로 전환합니다.", B_START, row.line}));
    }
}

// The device is "cuda" when the probe finds it, force_cpu is not true and the variable is not "1".
// The value "true" does not count as "1", so that row stays on the GPU.
TEST(SemanticSecondAttempt, DeviceAndModelFollowTheSettingsAndTheProbe) {
    struct Row {
        bool cuda;
        Value force_cpu;  // null: not in the settings
        std::optional<std::string> main_process;
        std::string device;
    };
    const std::vector<Row> rows = {
        {false, nullptr, std::nullopt, "cpu"},
        {false, false, "0", "cpu"},
        {true, true, std::nullopt, "cpu"},
        {true, true, "0", "cpu"},
        {true, false, "1", "cpu"},
        {true, nullptr, "true", "cuda"},
        {true, false, std::nullopt, "cuda"},
        {true, false, "", "cuda"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.cuda ? "cuda " : "no cuda ") + common::py_str(row.force_cpu) + " " +
                     row.main_process.value_or("<absent>"));
        Harness h;
        // A failing service sends each row to step B, where the device is chosen and the model
        // constructed.
        h.answer = [] { return ServiceAnswer{500, std::nullopt}; };
        h.seams.cuda_available = [cuda = row.cuda] { return cuda; };
        h.main_process = row.main_process;
        h.settings = Value{{"semantic_chunker_model", "org/other-model"}};
        // A null row leaves the key out altogether, which tests a missing setting and not one
        // stored as null.
        if (!row.force_cpu.is_null()) h.settings["force_cpu"] = row.force_cpu;
        LogCapture log;
        semantic_second_attempt(TEXT, h.ports());
        ASSERT_EQ(h.constructed.size(), 1u);
        EXPECT_EQ(h.constructed[0].device, row.device);
        EXPECT_EQ(h.constructed[0].source, "org/other-model");
    }
    // Every pass loads its own model.
    Harness h;
    h.answer = [] { return ServiceAnswer{500, std::nullopt}; };
    LogCapture log;
    semantic_second_attempt(TEXT, h.ports());
    semantic_second_attempt(TEXT, h.ports());
    // Two passes, two constructions: the second attempt keeps no model between calls, unlike the
    // first, which asks for the shared one.
    EXPECT_EQ(h.constructed.size(), 2u);
}

// Runs the whole chain through split_text: both attempts give no result, then the default path
// returns the short text as one record.
TEST(SemanticAttempts, SplitTextRunsBothAttemptsThenTheDefaultPath) {
    Harness h;
    h.answer = []() -> ServiceAnswer { throw common::OSError("connection refused"); };
    h.split_result = Strings{};
    // Taken after split_result is set, since ports() looks at it once. The handovers below refer
    // to this object, so it must live until split_text returns.
    SemanticPorts ports = h.ports();
    ChunkingServices services;
    services.settings = [] { return Value{{"semantic_chunker", true}}; };
    services.handovers.semantic_first = [&](const std::string &t, ChunkSizes) {
        return semantic_first_attempt(t, ports);
    };
    services.handovers.semantic_second = [&](const std::string &t, ChunkSizes) {
        return semantic_second_attempt(t, ports);
    };
    SplitTextArgs args;
    args.text = TEXT;
    args.chunking_strategy = "semantic";
    LogCapture log;
    auto records = split_text(args, services);
    EXPECT_EQ(log.messages(), (Strings{"Chunking strategy: semantic, Semantic chunker: True, Process text only: False",
                                       "시맨틱 청킹 중 오류 발생: connection refused, 기본 청킹 방식으로 전환합니다.",
                                       "시맨틱 청킹 중 오류 발생: connection refused, 기존 방식으로 전환합니다.",
                                       B_START, B_EMPTY, "기본 청킹 전략을 사용합니다."}));
    EXPECT_EQ(texts(records), (Strings{TEXT}));
    // Each attempt contacts the service itself. The refusal in the first one skips the shared
    // model, hence zero requests on the next line.
    EXPECT_EQ(h.exchanges, 2);
    EXPECT_EQ(h.model_requests, 0);
}

// The success flag is judged by truthiness, not by type: 1 and "yes" pass, 0 and null do not. The
// list counts by its length, so one blank chunk is enough to accept the answer.
TEST(SemanticService, AcceptanceOfAnAnswer) {
    EXPECT_TRUE(answer_has_chunks(Value{{"success", 1}, {"chunks", {"a"}}}));
    EXPECT_TRUE(answer_has_chunks(Value{{"success", "yes"}, {"chunks", {""}}}));
    EXPECT_FALSE(answer_has_chunks(Value{{"success", 0}, {"chunks", {"a"}}}));
    EXPECT_FALSE(answer_has_chunks(Value{{"success", ""}, {"chunks", {"a"}}}));
    EXPECT_FALSE(answer_has_chunks(Value{{"success", nullptr}, {"chunks", {"a"}}}));
    EXPECT_FALSE(answer_has_chunks(Value{{"success", true}, {"chunks", nullptr}}));
    // A string is rejected outright and not taken apart into characters.
    EXPECT_THROW(answer_chunks(Value{{"success", true}, {"chunks", "abc"}}), common::TypeError);
}

// Relies on nothing listening on the chosen local port, so that the connection is refused and
// surfaces as an exception, not as an answer with a status.
TEST(SemanticService, RefusedConnectionIsAnErrorNotAnAnswer) {
    set_semantic_chunk_url("http://127.0.0.1:9/semantic-chunk");
    EXPECT_THROW(post_semantic_chunk("x"), common::OSError);
    // The URL outlives this test, so it is put back; the check after it confirms that the default
    // is in force again.
    set_semantic_chunk_url("");
    EXPECT_EQ(semantic_chunk_url(), "http://127.0.0.1:5600/semantic-chunk");
}
