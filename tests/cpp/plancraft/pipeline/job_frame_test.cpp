// The progress call-site patterns and the record of the final step, over a
// small fake of the job's port holding plain JSON values.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "services/report/plancraft/pipeline/business_plan.hpp"

namespace pl = plancraft::pipeline;
using common::Value;
using pl::HostRef;

namespace {

struct Val : plancraft::HostValue {
    explicit Val(Value x) : v(std::move(x)) {}
    mutable Value v;
};

HostRef make(Value v) { return std::make_shared<Val>(std::move(v)); }
Value &of(const HostRef &r) { return static_cast<const Val &>(*r).v; }

struct FakeJobHost final : pl::JobHost {
    std::vector<std::pair<plancraft::LogLevel, std::string>> lines;
    std::vector<Value> calls;  // progress calls: [args..., detail?]
    std::map<std::string, HostRef> attrs;
    std::function<void(const Value &)> on_progress;

    [[noreturn]] static void unused() { throw std::logic_error("not used by these tests"); }

    void log(plancraft::LogLevel level, const std::string &line) override { lines.emplace_back(level, line); }
    void print(const std::string &) override { unused(); }
    void print_trace(const std::exception_ptr &) override {}
    void stop_if_cancelled() override {}
    bool is_cancellation(const std::exception_ptr &) override { return false; }
    bool is_failure_result(const HostRef &) override { return false; }

    // ---- host values, as plain JSON ----
    bool truthy(const HostRef &v) override { return common::truthy(of(v)); }
    bool is_none(const HostRef &v) override { return of(v).is_null(); }
    bool is_map(const HostRef &v) override { return of(v).is_object(); }
    bool is_text(const HostRef &v) override { return of(v).is_string(); }
    bool is_list(const HostRef &v) override { return of(v).is_array(); }
    std::string text_of(const HostRef &v) override { return common::py_str(of(v)); }
    std::string kind_of(const HostRef &) override { unused(); }
    bool contains(const HostRef &map, const char *key) override { return of(map).contains(key); }
    HostRef item(const HostRef &, const char *) override { unused(); }
    HostRef get(const HostRef &map, const char *key) override { return make(common::get_or(of(map), key, nullptr)); }
    std::optional<HostRef> find(const HostRef &, const char *) override { unused(); }
    HostRef head(const HostRef &, size_t) override { unused(); }
    size_t length(const HostRef &v) override { return of(v).size(); }
    std::vector<std::pair<HostRef, HostRef>> items(const HostRef &) override { unused(); }
    std::vector<HostRef> elements(const HostRef &) override { unused(); }
    Value value_of(const HostRef &v) override { return of(v); }
    void set_item(const HostRef &map, const HostRef &key, const HostRef &value) override {
        of(map)[of(key).get<std::string>()] = of(value);
    }
    HostRef none() override { return make(nullptr); }
    HostRef text(const std::string &s) override { return make(s); }
    HostRef integer(int64_t n) override { return make(n); }
    HostRef flag(bool b) override { return make(b); }
    HostRef real(double x) override { return make(x); }
    HostRef new_list(const std::vector<HostRef> &) override { unused(); }
    HostRef record(const plancraft::Entries &entries) override {
        Value out = Value::object();
        for (const auto &[key, value] : entries) out[key] = of(value);
        return make(out);
    }
    HostRef copy_map(const HostRef &) override { unused(); }
    HostRef from_value(const Value &v) override { return make(v); }

    // ---- the generator: what the final step reads ----
    HostRef usage_stats() override { return attrs.at("usage_tracker"); }
    HostRef output_format() override { return attrs.at("output_format"); }
    HostRef project_hash() override { return attrs.at("project_hash"); }
    void set_identity(const std::string &, const std::string &, const std::string &) override { unused(); }
    void start_job_log(const std::string &, const std::string &, const std::string &) override { unused(); }
    void set_executive_summary(const HostRef &) override { unused(); }
    HostRef user_id() override { unused(); }
    bool uses_external_rag() override { unused(); }
    bool uses_external_web() override { unused(); }
    std::string base_cache_dir() override { unused(); }
    HostRef templates() override { unused(); }
    HostRef section_order() override { unused(); }
    HostRef subsection_order() override { unused(); }
    void set_outline(const HostRef &, const HostRef &, const HostRef &) override { unused(); }
    HostRef total_sections() override { unused(); }
    HostRef completed_sections() override { unused(); }
    void set_total_sections(int64_t) override { unused(); }
    void set_completed_sections(int64_t) override { unused(); }
    void set_output_dir(const HostRef &) override { unused(); }
    HostRef extract_user_global_prompt(const HostRef &) override { unused(); }
    HostRef initialize_cache_directories(const std::string &) override { unused(); }
    HostRef load_cached_data(const std::string &) override { unused(); }
    HostRef analyze_business_info(const HostRef &, const HostRef &) override { unused(); }
    HostRef analyze_competitors(const HostRef &) override { unused(); }
    HostRef process_section_with_context(const HostRef &, const HostRef &, const HostRef &, const HostRef &,
                                         const HostRef &, const HostRef &, int) override {
        unused();
    }
    bool save_section_data(const HostRef &, const HostRef &, const HostRef &, const HostRef &) override { unused(); }
    std::string sanitize_filename(const HostRef &) override { unused(); }
    void create_document(const HostRef &, const HostRef &, const HostRef &) override { unused(); }
    HostRef save(const std::string &) override { unused(); }
    Value generate_preview_images(const std::string &) override { unused(); }
    std::vector<pl::RunOutcome> run_group(const std::vector<pl::GroupRun> &, const HostRef &, const HostRef &,
                                          const HostRef &, int, int64_t) override {
        unused();
    }
    std::vector<std::vector<HostRef>> independent_groups(const HostRef &) override { unused(); }
    HostRef load_prompt_templates(const HostRef &, const HostRef &) override { unused(); }
    HostRef section_config(const HostRef &, const HostRef &) override { unused(); }
    HostRef parse_document(const std::string &) override { unused(); }
    HostRef parse_text_content(const std::string &) override { unused(); }
    std::string documents_root() override { unused(); }
    void call_progress(const HostRef &, const std::vector<HostRef> &args, bool detail) override {
        Value call = Value::array();
        for (const auto &a : args) call.push_back(of(a));
        call.push_back(detail);
        calls.push_back(call);
        if (on_progress) on_progress(call);
    }
};

pl::DetailPoint point(FakeJobHost &host, int percent) {
    return {"그룹 1 완료", percent, "group_1", host.text("detail")};
}

}  // namespace

TEST(ProgressCallSites, StageGuardedAndUnguarded) {
    FakeJobHost host;
    pl::Progress none(host, host.none());
    none.stage("x", 5);
    none.unguarded_detail([&] { return point(host, 30); });
    EXPECT_TRUE(host.calls.empty());

    pl::Progress progress(host, host.text("callable"));
    progress.stage("문서 생성 초기화 중...", 5);
    progress.guarded_detail("progress_callback 호출 중 오류 (무시): ", [&] { return point(host, 85); });
    pl::DetailPoint no_percent{"a - b 처리 중...", std::nullopt, "a_b", host.text("d")};
    progress.unguarded_detail([&] { return no_percent; });
    EXPECT_EQ(Value(host.calls).dump(),
              R"([["문서 생성 초기화 중...",5,false],["그룹 1 완료",85,"group_1","detail",true],)"
              R"(["a - b 처리 중...",null,"a_b","d",true]])");

    host.on_progress = [](const Value &) { throw common::TypeError("object NoneType can't be used in 'await'"); };
    progress.guarded_detail("progress_callback 호출 중 오류 (무시): ", [&] { return point(host, 85); });
    ASSERT_EQ(host.lines.size(), 1u);
    EXPECT_EQ(host.lines[0].second, "progress_callback 호출 중 오류 (무시): object NoneType can't be used in 'await'");
    // A failure while building the point is guarded too.
    progress.guarded_detail("w: ", [&]() -> pl::DetailPoint { throw common::KeyError("x"); });
    EXPECT_EQ(host.lines.size(), 2u);
    EXPECT_THROW(progress.unguarded_detail([&] { return point(host, 30); }), common::TypeError);
    EXPECT_THROW(progress.stage("x", 10), common::TypeError);
    host.on_progress = [](const Value &) { throw common::CancelledError("cancelled"); };
    EXPECT_THROW(progress.guarded_detail("w: ", [&] { return point(host, 30); }), common::CancelledError);
}

TEST(FinalStep, FailureAndSuccessForms) {
    FakeJobHost host;
    host.attrs["usage_tracker"] = make(Value::parse(
        R"({"total_tokens":0,"prompt_tokens":0,"completion_tokens":0,"api_calls":0,"total_cost":0.0,"total_cost_krw":0.0})"));
    host.attrs["output_format"] = make("hwpx");
    host.attrs["project_hash"] = make("abcd1234");
    common::clock::hold(100.0);
    pl::JobState state;
    state.start_time = 24.74;
    EXPECT_EQ(of(pl::finish_job(host, state)).dump(), R"({"success":false,"error":"파일 생성에 실패했습니다."})");
    ASSERT_EQ(host.lines.size(), 9u);
    EXPECT_EQ(host.lines[1].second, "총 소요 시간: 75.3초");
    EXPECT_EQ(host.lines[2].second, "AI 호출 횟수: 0회");
    EXPECT_EQ(host.lines[7].second, "총 비용: USD $0.00 (KRW ₩ 0 원)");

    host.lines.clear();
    state.output_path = "/out/a.hwpx";
    state.cache_dir = "/cache/abcd1234";
    state.sections = make(Value::parse(R"({"1. 개요":{}})"));
    state.save_result =
        make(Value::parse(R"({"primary_file":{},"companion_file":{"path":"/out/a.pdf","format":"pdf","size":3}})"));
    Value record = of(pl::finish_job(host, state));
    std::vector<std::string> keys;
    for (const auto &[k, v] : record.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"success", "file_path", "format", "status", "sections", "cache_dir",
                                              "project_hash", "statistics", "companion_file"}));
    EXPECT_EQ(record["format"], "hwpx");
    EXPECT_EQ(record["status"], "completed");
    EXPECT_DOUBLE_EQ(record["statistics"]["duration"].get<double>(), 75.26);
    EXPECT_EQ(record["statistics"]["usage"]["api_calls"], 0);
    EXPECT_EQ(host.lines.back().second, "Companion PDF 생성됨: /out/a.pdf");

    state.save_result = make(Value::parse(R"({"primary_file":{},"companion_file_error":"변환 실패"})"));
    host.lines.clear();
    record = of(pl::finish_job(host, state));
    EXPECT_EQ(record["companion_file_error"], "변환 실패");
    EXPECT_FALSE(record.contains("companion_file"));
    EXPECT_EQ(host.lines.back(),
              std::make_pair(plancraft::LogLevel::warning, std::string("Companion PDF 생성 실패: 변환 실패")));
    common::clock::hold(std::nullopt);
}
