// The image-model ladder over fake ports: which loads it tries in which
// order, the environment it writes before each, what it returns, and that an
// interrupt from a port passes through untouched.
#include "plugins/rag/docmill/models/clip_ladder.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/errors.hpp"

namespace docmill::models {
namespace {

// Every load, log line and environment write lands in one list, so the tests can check the order
// between different kinds of call and not just their number.
struct FakePorts : ClipLadderPorts {
    std::set<std::string> cached;     // identifiers with a cached copy
    std::set<std::string> loadable;   // sources whose load succeeds
    std::vector<std::string> events;  // "env NAME=V", "load SOURCE local|online", log lines
    std::vector<common::Value> records;
    bool interrupt_on_load = false;

    void info(const std::string &t) override { events.push_back("info " + t); }
    void warning(const std::string &t) override { events.push_back("warning " + t); }
    void error(const std::string &t) override { events.push_back("error " + t); }
    std::string label() override { return "L"; }
    void set_env(const std::string &n, const std::string &v) override { events.push_back("env " + n + "=" + v); }
    bool runtime_loadable() override { return true; }
    std::string configured_model() override { return "org/clip"; }
    std::string cache_dir() override { return "/cache"; }
    // A hit returns a path under /cache while a hub load uses the bare identifier. The two are
    // separate entries in loadable, which lets a case break the cached copy and keep the hub one
    // working.
    std::string local_model_path(const std::string &id, const std::string &) override {
        if (!cached.count(id)) throw common::NotFoundError("no cached copy of " + id);
        return "/cache/" + id;
    }
    ClipPair load(const ClipLoadOptions &o) override {
        // The attempt is recorded before its outcome is decided, so failed loads appear in the
        // list too.
        events.push_back("load " + o.source + (o.local_files_only ? " local" : " online"));
        // Tested before loadable, so the interrupt wins even for a source that would have loaded.
        if (interrupt_on_load) throw common::Interrupt{};
        if (!loadable.count(o.source)) throw common::OSError("cannot load " + o.source);
        return {};
    }
    void log_to_db(const common::Value &r) override { records.push_back(r); }

    // rfind with position 0 matches only at the start of an event, so a log line that merely
    // mentions "load " is not picked up. The order of the events is kept.
    std::vector<std::string> of(const std::string &prefix) const {
        std::vector<std::string> out;
        for (const auto &e : events)
            if (e.rfind(prefix, 0) == 0) out.push_back(e);
        return out;
    }
};

TEST(ClipLadder, StepsTable) {
    // An empty model_name means that the whole ladder fails. last_offline is the value both
    // offline variables hold at the end, set by the last load tried: "1" after a local one, "0"
    // after an online one.
    struct Case {
        const char *name;
        std::set<std::string> cached, loadable;
        std::optional<std::string> model_name;
        std::vector<std::string> loads;
        std::string last_offline;
    };
    const std::string fb = CLIP_FALLBACK_MODEL;
    const std::vector<Case> cases{
        {"configured cached", {"org/clip"}, {"/cache/org/clip"}, "org/clip", {"load /cache/org/clip local"}, "1"},
        {"configured on the hub", {}, {"org/clip"}, "org/clip", {"load org/clip online"}, "0"},
        {"cached copy broken, hub has it",
         {"org/clip"},
         {"org/clip"},
         "org/clip",
         {"load /cache/org/clip local", "load org/clip online"},
         "0"},
        {"fallback cached", {fb}, {"/cache/" + fb}, fb, {"load org/clip online", "load /cache/" + fb + " local"}, "1"},
        {"fallback on the hub", {}, {fb}, fb, {"load org/clip online", "load " + fb + " online"}, "0"},
        {"nothing", {}, {}, std::nullopt, {"load org/clip online", "load " + fb + " online"}, "0"},
    };
    for (const Case &c : cases) {
        FakePorts p;
        p.cached = c.cached;
        p.loadable = c.loadable;
        auto got = run_clip_ladder(p);
        // Stops the test on a mismatch, so the dereference of c.model_name below happens only when
        // it holds a value.
        ASSERT_EQ(got.has_value(), c.model_name.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(got->model_name, *c.model_name) << c.name;
        }
        // Compares the full sequence, so an extra attempt fails as well as a missing one. With
        // only the fallback cached, the configured model is tried online first and then /cache
        // plus the fallback name locally.
        EXPECT_EQ(p.of("load "), c.loads) << c.name;
        auto env = p.of("env ");
        // Two cache variables and at least one pair of offline variables make four, which also
        // keeps the indexing below in range.
        ASSERT_GE(env.size(), 4u) << c.name;
        EXPECT_EQ(env[0], "env TRANSFORMERS_CACHE=/cache") << c.name;
        EXPECT_EQ(env[1], "env HF_HOME=/cache") << c.name;
        EXPECT_EQ(env[env.size() - 2], "env HF_HUB_OFFLINE=" + c.last_offline) << c.name;
        EXPECT_EQ(env.back(), "env TRANSFORMERS_OFFLINE=" + c.last_offline) << c.name;
        // Offline variables are written before the load they govern.
        for (size_t i = 0; i < p.events.size(); ++i)
            if (p.events[i].rfind("load ", 0) == 0) {
                // " local" is six characters long, and the size test keeps substr from starting
                // before the string.
                const bool local = p.events[i].size() > 6 && p.events[i].substr(p.events[i].size() - 6) == " local";
                ASSERT_GE(i, 2u);
                // The event directly before the load must be TRANSFORMERS_OFFLINE, so even a log
                // line between the two would fail here.
                EXPECT_EQ(p.events[i - 1], std::string("env TRANSFORMERS_OFFLINE=") + (local ? "1" : "0")) << c.name;
            }
        // A database record is written only when no load succeeds. A success through the fallback
        // leaves none.
        EXPECT_EQ(p.records.size(), c.model_name ? 0u : 1u) << c.name;
    }
}

TEST(ClipLadder, FailureRecordAndInterrupts) {
    FakePorts p;
    // Nothing is cached or loadable, so the hub loads of both the configured model and the
    // fallback fail.
    EXPECT_FALSE(run_clip_ladder(p));
    ASSERT_EQ(p.records.size(), 1u);
    const common::Value &r = p.records[0];
    EXPECT_EQ(r["message"], "이미지 임베딩 모델 초기화 실패: org/clip");
    EXPECT_EQ(r["error_code"], "OSError");
    EXPECT_EQ(r["metadata"]["fallback_model"], CLIP_DEFAULT_MODEL);
    // The message names the configured model, while the error text comes from the last attempt,
    // the one for the fallback.
    EXPECT_EQ(r["metadata"]["error_message"], std::string("cannot load ") + CLIP_FALLBACK_MODEL);
    auto errors = p.of("error ");
    ASSERT_GE(errors.size(), 2u);
    // Indexed from the end because earlier steps may log errors of their own: the summary has to
    // be next to last and the traceback last.
    EXPECT_EQ(errors[errors.size() - 2],
              std::string("error 이미지 임베딩 모델 로드 실패: cannot load ") + CLIP_FALLBACK_MODEL);
    EXPECT_EQ(errors.back().rfind("error 상세 오류 정보: Traceback", 0), 0u);

    FakePorts q;
    q.interrupt_on_load = true;
    // The source is loadable, so only the interrupt can end the attempt. No record may follow,
    // since an interrupt is not a failed load.
    q.loadable = {"org/clip"};
    EXPECT_THROW(run_clip_ladder(q), common::Interrupt);
    EXPECT_TRUE(q.records.empty());
}

}  // namespace
}  // namespace docmill::models
