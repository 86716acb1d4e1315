// The progress call-site patterns and the record of the final step, over a
// small fake of the job's port holding plain JSON values.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "services/report/plancraft/pipeline/business_plan.hpp"
#include "tests/cpp/plancraft/pipeline/fake_job_host.hpp"

namespace pl = plancraft::pipeline;
using common::Value;
using pl::HostRef;
using plancraft_json::FakeJobHost;
using plancraft_json::make;
using plancraft_json::of;

namespace {

// Everything but the percent is fixed, so the expected call dumps can be written out literally;
// `detail` is made through the host because the point carries host values, not JSON.
pl::DetailPoint point(FakeJobHost &host, int percent) {
    return {"그룹 1 완료", percent, "group_1", host.text("detail")};
}

}  // namespace

TEST(ProgressCallSites, StageGuardedAndUnguarded) {
    FakeJobHost host;
    // With `host.none()` as its callback a Progress does nothing: neither the stage call nor the
    // detail call reaches the host, so `calls` stays empty.
    pl::Progress none(host, host.none());
    none.stage("x", 5);
    none.unguarded_detail([&] { return point(host, 30); });
    EXPECT_TRUE(host.calls.empty());

    pl::Progress progress(host, host.text("callable"));
    // The last element of each recorded call tells the two forms apart: a stage passes message and
    // percent and is noted with false, a detail point passes four values and is noted with true.
    progress.stage("문서 생성 초기화 중...", 5);
    progress.guarded_detail("progress_callback 호출 중 오류 (무시): ", [&] { return point(host, 85); });
    // An absent percent still takes its place in the call and is dumped as null, so the values
    // after it do not move up.
    pl::DetailPoint no_percent{"a - b 처리 중...", std::nullopt, "a_b", host.text("d")};
    progress.unguarded_detail([&] { return no_percent; });
    EXPECT_EQ(Value(host.calls).dump(),
              R"([["문서 생성 초기화 중...",5,false],["그룹 1 완료",85,"group_1","detail",true],)"
              R"(["a - b 처리 중...",null,"a_b","d",true]])");

    // From here the callback itself fails. The guarded form turns that into one log line, prefix
    // followed by the error's text, and returns; the unguarded form and `stage` let the same error
    // out.
    host.on_progress = [](const Value &) { throw common::TypeError("object NoneType can't be used in 'await'"); };
    progress.guarded_detail("progress_callback 호출 중 오류 (무시): ", [&] { return point(host, 85); });
    ASSERT_EQ(host.lines.size(), 1u);
    EXPECT_EQ(host.lines[0].second, "progress_callback 호출 중 오류 (무시): object NoneType can't be used in 'await'");
    // A failure while building the point is guarded too.
    progress.guarded_detail("w: ", [&]() -> pl::DetailPoint { throw common::KeyError("x"); });
    // The count goes from one to two although the callback was never reached: the function that
    // builds the point runs inside the guard as well.
    EXPECT_EQ(host.lines.size(), 2u);
    EXPECT_THROW(progress.unguarded_detail([&] { return point(host, 30); }), common::TypeError);
    EXPECT_THROW(progress.stage("x", 10), common::TypeError);
    // Cancellation is the exception to the guard. If it were logged and dropped like an ordinary
    // failure, a cancelled job would go on working.
    host.on_progress = [](const Value &) { throw common::CancelledError("cancelled"); };
    EXPECT_THROW(progress.guarded_detail("w: ", [&] { return point(host, 30); }), common::CancelledError);
}

TEST(FinalStep, FailureAndSuccessForms) {
    FakeJobHost host;
    // The tracker's figures are all zero, so the summary's number forms are checked at zero too,
    // without a division or a missing field getting in the way.
    host.attrs["usage_tracker"] = make(Value::parse(
        R"({"total_tokens":0,"prompt_tokens":0,"completion_tokens":0,"api_calls":0,"total_cost":0.0,"total_cost_krw":0.0})"));
    host.attrs["output_format"] = make("hwpx");
    host.attrs["project_hash"] = make("abcd1234");
    // Holding the clock at 100.0 with a start of 24.74 fixes the duration at 75.26 seconds, which
    // the summary line prints as 75.3.
    common::clock::hold(100.0);
    pl::JobState state;
    state.start_time = 24.74;
    // No output path has been set in the state, and that alone gives the failure form. The nine
    // summary lines are logged all the same.
    EXPECT_EQ(of(pl::finish_job(host, state)).dump(), R"({"success":false,"error":"파일 생성에 실패했습니다."})");
    ASSERT_EQ(host.lines.size(), 9u);
    EXPECT_EQ(host.lines[1].second, "총 소요 시간: 75.3초");
    EXPECT_EQ(host.lines[2].second, "AI 호출 횟수: 0회");
    EXPECT_EQ(host.lines[7].second, "총 비용: USD $0.00 (KRW ₩ 0 원)");

    host.lines.clear();
    state.output_path = "/out/a.hwpx";
    state.cache_dir = "/cache/abcd1234";
    state.sections = make(Value::parse(R"({"1. 개요":{}})"));
    // A companion in the save result is copied to the end of the record, as the last key, and
    // named in the last log line.
    state.save_result =
        make(Value::parse(R"({"primary_file":{},"companion_file":{"path":"/out/a.pdf","format":"pdf","size":3}})"));
    Value record = of(pl::finish_job(host, state));
    std::vector<std::string> keys;
    for (const auto &[k, v] : record.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"success", "file_path", "format", "status", "sections", "cache_dir",
                                              "project_hash", "statistics", "companion_file"}));
    EXPECT_EQ(record["format"], "hwpx");
    EXPECT_EQ(record["status"], "completed");
    // The record keeps 75.26 as it was computed; rounding to one decimal belongs to the log line.
    EXPECT_DOUBLE_EQ(record["statistics"]["duration"].get<double>(), 75.26);
    EXPECT_EQ(record["statistics"]["usage"]["api_calls"], 0);
    EXPECT_EQ(host.lines.back().second, "Companion PDF 생성됨: /out/a.pdf");

    // The same state with an error in place of the companion: the job still returns a record, now
    // with the error's text instead of the file, and the last line drops to a warning.
    state.save_result = make(Value::parse(R"({"primary_file":{},"companion_file_error":"변환 실패"})"));
    host.lines.clear();
    record = of(pl::finish_job(host, state));
    EXPECT_EQ(record["companion_file_error"], "변환 실패");
    EXPECT_FALSE(record.contains("companion_file"));
    EXPECT_EQ(host.lines.back(),
              std::make_pair(plancraft::LogLevel::warning, std::string("Companion PDF 생성 실패: 변환 실패")));
    // The held time belongs to the whole process, so it is released here; tests run afterwards
    // would otherwise still read 100.0.
    common::clock::hold(std::nullopt);
}
