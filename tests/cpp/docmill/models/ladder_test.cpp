// The model-loading ladder of both getters: messages, environment writes in
// order, the device rule and the CPU fallback, driven through fake ports.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "plugins/rag/docmill/models/model_ladder.hpp"

namespace docmill::models {
namespace {

// Stands in for the ladder's surroundings and keeps a record of what it does to them. A test sets
// the world fields, calls run, then compares the recorded messages, environment writes and
// constructions with exact lists, so both order and repeats matter. Messages are recorded whatever
// the logger flag says, which leaves it to the ladder to ask has_logger first. Each test builds a
// fresh instance, since the records are not reset between runs.
struct FakeLadderPorts : LadderPorts {
    // What the world looks like.
    bool logger = true;
    bool cached = true;  // get_local_model_path finds the model
    bool hub = true;     // a download construction succeeds
    bool cuda = false;
    bool probe_loadable = true;
    std::map<std::string, std::string> env;
    // Left empty, it is skipped. When set, it runs after the attempt is recorded and before the
    // device and hub checks, so a throw from here still leaves an entry in constructions.
    std::function<void(const ConstructionParams &)> on_construct;  // may throw

    // What happened.
    std::vector<std::string> log;  // "info: ...", "warning: ...", "error: ..."
    // Kept beside env because the map holds just the last value of a name, while this list also
    // shows order and repeated writes.
    std::vector<std::string> env_writes;
    std::vector<std::string> constructions;  // "source|device|local"
    bool slot = false;

    bool has_logger() override { return logger; }
    void info(const std::string &t) override { log.push_back("info: " + t); }
    void warning(const std::string &t) override { log.push_back("warning: " + t); }
    void error(const std::string &t) override { log.push_back("error: " + t); }
    void set_env(const std::string &n, const std::string &v) override {
        env[n] = v;
        env_writes.push_back(n + "=" + v);
    }
    std::optional<std::string> get_env(const std::string &n) override {
        auto it = env.find(n);
        if (it == env.end()) return std::nullopt;
        return it->second;
    }
    RuntimeSeams seams() override {
        RuntimeSeams s;
        // The lambda captures a copy, so it does not depend on this object and does not see a
        // later change of the field.
        bool c = cuda;
        s.cuda_available = [c] { return c; };
        s.probe_loadable = probe_loadable;
        return s;
    }
    std::string local_model_path(const std::string &id) override {
        // The identifier is appended as it stands, slash included, so the expected messages read
        // models--org/model and not the folder form with dashes.
        if (!cached) throw common::NotFoundError("로컬 모델 캐시를 찾을 수 없음: /cache/models--" + id);
        return "/cache/snap";
    }
    void construct_into_slot(const ConstructionParams &p) override {
        // Recorded before anything can throw, so failed attempts are listed as well.
        constructions.push_back(p.source + "|" + p.device + "|" + (p.local_files_only ? "local" : "online"));
        EXPECT_TRUE(p.normalize);
        EXPECT_EQ(p.cache_folder, "/cache");
        if (on_construct) on_construct(p);
        // Checked before the hub, so a cuda download fails with this error even when the hub is
        // reachable.
        if (p.device == "cuda") throw common::RuntimeError("no CUDA here");
        // A local construction ignores the hub flag, so a cached model loads with the hub down.
        if (!p.local_files_only && !hub) throw common::OSError("hub unreachable");
        slot = true;
    }
    void clear_slot() override { slot = false; }
};

void run(FakeLadderPorts &p, ModelFamily f = ModelFamily::TEXT_EMBEDDING, bool cpu = false) {
    run_model_ladder(f, "org/model", cpu, "/cache", p);
}

TEST(ModelLadder, CachedModelLoadsLocallyWithTwoMessages) {
    FakeLadderPorts p;
    run(p);
    EXPECT_TRUE(p.slot);
    EXPECT_EQ(p.log, (std::vector<std::string>{"info: 🔍 로컬 모델 검색 중: org/model -> /cache/snap",
                                               "info: ✅ 로컬 모델 로드 성공: org/model (device: cpu)"}));
    // HF_HUB_OFFLINE=1 is expected twice for this family. Comparing the final environment alone
    // would not notice if one of the two writes went away.
    EXPECT_EQ(p.env_writes,
              (std::vector<std::string>{"SENTENCE_TRANSFORMERS_HOME=/cache", "HF_HOME=/cache", "HF_HUB_OFFLINE=1",
                                        "TRANSFORMERS_CACHE=/cache", "HF_HUB_OFFLINE=1", "TRANSFORMERS_OFFLINE=1"}));
    EXPECT_EQ(p.constructions, (std::vector<std::string>{"/cache/snap|cpu|local"}));
}

TEST(ModelLadder, SemanticFamilyWritesThreeVariablesAndNamesTheFolder) {
    FakeLadderPorts p;
    run(p, ModelFamily::SEMANTIC_CHUNKING);
    // The same three cache variables as for text embedding, but in another order, and
    // HF_HUB_OFFLINE is written once: five writes instead of six.
    EXPECT_EQ(p.env_writes, (std::vector<std::string>{"SENTENCE_TRANSFORMERS_HOME=/cache", "TRANSFORMERS_CACHE=/cache",
                                                      "HF_HOME=/cache", "HF_HUB_OFFLINE=1", "TRANSFORMERS_OFFLINE=1"}));
    EXPECT_EQ(p.log, (std::vector<std::string>{"info: 🔍 로컬 시맨틱 모델 검색 중: org/model -> /cache/snap",
                                               "info: ✅ 로컬 시맨틱 모델 로드 성공: /cache/snap (device: cpu)"}));
}

TEST(ModelLadder, MissingModelIsDownloaded) {
    for (auto family : {ModelFamily::TEXT_EMBEDDING, ModelFamily::SEMANTIC_CHUNKING}) {
        FakeLadderPorts p;
        p.cached = false;
        run(p, family);
        EXPECT_TRUE(p.slot);
        std::vector<std::string> expected;
        // The text family logs the lookup error as an extra info line; the semantic family goes
        // from the warning straight to the result.
        if (family == ModelFamily::TEXT_EMBEDDING)
            expected = {"warning: ⚠️ 로컬 모델 없음, 온라인 다운로드 시도: org/model",
                        "info: 오프라인 에러 상세: 로컬 모델 캐시를 찾을 수 없음: /cache/models--org/model",
                        "info: ✅ 온라인 모델 다운로드 및 로드 성공: org/model"};
        else
            expected = {"warning: ⚠️ 로컬 시맨틱 모델 없음, 온라인 다운로드 시도: org/model",
                        "info: ✅ 온라인 시맨틱 모델 다운로드 및 로드 성공: org/model"};
        EXPECT_EQ(p.log, expected);
        // Indexing inserts an empty string for a missing name, so a variable that was not written
        // shows up as a failed comparison with "0".
        EXPECT_EQ(p.env["HF_HUB_OFFLINE"], "0");
        EXPECT_EQ(p.env["TRANSFORMERS_OFFLINE"], "0");
        // The lookup throws before a local construction is tried, so the download is the single
        // entry.
        EXPECT_EQ(p.constructions, (std::vector<std::string>{"org/model|cpu|online"}));
    }
}

TEST(ModelLadder, NoCacheNoHubEndsEmptyWithTheWholeSequence) {
    FakeLadderPorts p;
    p.cached = false;
    p.hub = false;
    p.slot = true;  // a stale value must not survive a failed ladder
    run(p);
    // In the fake, clear_slot is the one place that sets the flag back to false, so this proves
    // the ladder called it.
    EXPECT_FALSE(p.slot);
    // The hub error is reported three times: by the download step, by the first stage as a whole
    // and by the CPU stage. The second failed cache lookup leaves no message.
    EXPECT_EQ(p.log, (std::vector<std::string>{
                         "warning: ⚠️ 로컬 모델 없음, 온라인 다운로드 시도: org/model",
                         "info: 오프라인 에러 상세: 로컬 모델 캐시를 찾을 수 없음: /cache/models--org/model",
                         "error: ❌ 온라인 다운로드 실패: hub unreachable",
                         "error: Error in model initialization: hub unreachable",
                         "warning: Falling back to CPU for embedding model",
                         "error: Failed to initialize embedding model even with CPU: hub unreachable",
                         "error: Embedding model will be None - embeddings cannot be generated"}));
    EXPECT_EQ(p.env["HF_HUB_OFFLINE"], "0");
    EXPECT_EQ(p.env["TRANSFORMERS_OFFLINE"], "0");
    // One download per stage. The entries are equal because the first stage had already chosen the
    // CPU.
    EXPECT_EQ(p.constructions, (std::vector<std::string>{"org/model|cpu|online", "org/model|cpu|online"}));
}

TEST(ModelLadder, DeviceRule) {
    struct Case {
        bool cuda, cpu_forced;
        std::optional<std::string> main_process;
        std::string first_device;
    };
    // With CUDA present and no forced CPU, exactly "1" in the variable turns the GPU down; unset,
    // "0" and " 1" with its leading blank all keep cuda.
    for (const Case &c : std::vector<Case>{{true, false, std::nullopt, "cuda"},
                                           {true, false, "1", "cpu"},
                                           {true, false, "0", "cuda"},
                                           {true, false, " 1", "cuda"},
                                           {true, true, std::nullopt, "cpu"},
                                           {false, false, std::nullopt, "cpu"}}) {
        FakeLadderPorts p;
        p.cuda = c.cuda;
        if (c.main_process) p.env["MORVO_MAIN_PROCESS"] = *c.main_process;
        run(p, ModelFamily::TEXT_EMBEDDING, c.cpu_forced);
        // Fatal on purpose, since the next line indexes the first element.
        ASSERT_FALSE(p.constructions.empty());
        EXPECT_EQ(p.constructions[0], "/cache/snap|" + c.first_device + "|local");
        if (c.first_device == "cuda") {
            // This runtime has no GPU back end: both first-stage constructions
            // fail and the CPU fallback loads the cached model.
            EXPECT_EQ(p.constructions, (std::vector<std::string>{"/cache/snap|cuda|local", "org/model|cuda|online",
                                                                 "/cache/snap|cpu|local"}));
            EXPECT_EQ(p.log.back(), "info: ✅ CPU 로컬 모델 로드 성공: /cache/snap");
        } else {
            EXPECT_EQ(p.log.back(), "info: ✅ 로컬 모델 로드 성공: org/model (device: cpu)");
        }
    }
}

TEST(ModelLadder, UnloadableProbeWritesNothingBeforeTheFallback) {
    FakeLadderPorts p;
    p.probe_loadable = false;
    run(p);
    EXPECT_EQ(p.log.at(0), "error: Error in model initialization: GPU probe is not available");
    EXPECT_EQ(p.log.at(1), "warning: Falling back to CPU for embedding model");
    EXPECT_EQ(p.log.at(2), "info: ✅ CPU 로컬 모델 로드 성공: /cache/snap");
    // Both writes come from the CPU stage. The three cache folder variables are missing because
    // the probe failure ends the first stage before it writes them.
    EXPECT_EQ(p.env_writes, (std::vector<std::string>{"HF_HUB_OFFLINE=1", "TRANSFORMERS_OFFLINE=1"}));
}

TEST(ModelLadder, CpuStageFallsToDownloadSilently) {
    FakeLadderPorts p;
    p.probe_loadable = false;
    p.cached = false;
    run(p, ModelFamily::SEMANTIC_CHUNKING);
    // Nothing between the fallback warning and the final success mentions the missing cache or the
    // start of the download.
    EXPECT_EQ(p.log,
              (std::vector<std::string>{"error: Error in semantic model initialization: GPU probe is not available",
                                        "warning: Falling back to CPU for semantic model",
                                        "info: ✅ CPU 온라인 시맨틱 모델 다운로드 성공"}));
}

TEST(ModelLadder, NoLoggerNoMessagesSameEnd) {
    FakeLadderPorts p;
    p.logger = false;
    p.cached = false;
    p.hub = false;
    run(p);
    EXPECT_TRUE(p.log.empty());
    EXPECT_FALSE(p.slot);
    // The download step was still reached, so silence changes the messages and not the path taken.
    EXPECT_EQ(p.env["HF_HUB_OFFLINE"], "0");
}

TEST(ModelLadder, InterruptsPassExceptInTheCpuLocalStep) {
    auto interrupt = [] { throw LadderInterrupt(std::make_exception_ptr(std::runtime_error("stop"))); };
    {  // raised by the local construction of the first stage: leaves at once
        FakeLadderPorts p;
        p.on_construct = [&](const ConstructionParams &) { interrupt(); };
        EXPECT_THROW(run(p), LadderInterrupt);
        // A single entry means that neither the download nor the CPU stage was tried after the
        // interrupt.
        EXPECT_EQ(p.constructions.size(), 1u);
    }
    {  // raised by the CPU local attempt: taken as any failure, the download follows
        FakeLadderPorts p;
        // The failed probe skips the first stage's constructions, so the first one the hook sees
        // is the CPU local attempt.
        p.probe_loadable = false;
        p.on_construct = [&](const ConstructionParams &c) {
            // Throwing for local attempts alone lets the download that follows fill the slot.
            if (c.local_files_only) interrupt();
        };
        run(p);
        EXPECT_TRUE(p.slot);
        EXPECT_EQ(p.log.back(), "info: ✅ CPU 온라인 모델 다운로드 성공");
    }
}

TEST(ModelLadder, CpuSwitch) {
    // The fields are a text marker, the text and the boolean; each helper fills the one that does
    // not apply with a neutral value.
    auto text = [](const std::string &t) { return SwitchValue{true, t, false}; };
    auto value = [](bool b) { return SwitchValue{false, "", b}; };
    EXPECT_TRUE(cpu_switch(text("On"), value(false)));
    EXPECT_FALSE(cpu_switch(text("false"), value(true)));  // a non-empty text argument decides alone
    // A false boolean in first place does not settle the matter, so the second argument is
    // consulted.
    EXPECT_TRUE(cpu_switch(value(false), text("yes")));
    EXPECT_FALSE(cpu_switch(text(""), text("no")));
    // A true boolean in first place wins, and the second argument's "no" cannot undo it.
    EXPECT_TRUE(cpu_switch(value(true), text("no")));
    EXPECT_TRUE(cpu_switch(value(false), text("TRUE")));
    // Case is ignored, as "On" and "TRUE" show, but the abbreviation "y" does not count as yes.
    EXPECT_FALSE(cpu_switch(value(false), text("y")));
}

}  // namespace
}  // namespace docmill::models
