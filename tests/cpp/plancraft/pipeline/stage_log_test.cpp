// How a stage logs an ordinary failure and goes on, and what passes through
// untouched: a cancellation and an interrupt.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "services/report/plancraft/base/log_level.hpp"

namespace {

using plancraft::FailureLine;
using plancraft::LogLevel;

// Keeps lines with their level in the order logged, and counts traces instead of printing them. A
// trace must come with a real exception, never an empty pointer.
struct RecordingLog final : plancraft::StageLog {
    std::vector<std::pair<LogLevel, std::string>> lines;
    int traces = 0;
    void log(LogLevel level, const std::string &line) override { lines.emplace_back(level, line); }
    void print_trace(const std::exception_ptr &error) override {
        EXPECT_TRUE(error);
        ++traces;
    }
};

// The ways a call can end: the body's own value, the value of `go_on`, or one of three exceptions
// leaving the call.
enum class Ends { answer, fallback, cancelled, interrupted, raised_again };

struct Case {
    const char *name;
    std::function<int()> body;
    // Prefix, whether to print a trace, and level. With the prefix alone there is no trace and the
    // level is error, as the second case expects.
    FailureLine line;
    bool raise_again;  // go_on answers with `throw;`
    Ends ends;
    std::vector<std::pair<LogLevel, std::string>> lines;
    int traces;
};

TEST(LogAndGoOn, OrdinaryFailuresAreLoggedAndTheStageGoesOn) {
    // The first case asks for a trace and gets none, because nothing failed. The last two ask for
    // one as well, yet expect neither line nor trace: what passes through must not look like a
    // failure in the log.
    const std::vector<Case> cases = {
        {"no failure", [] { return 7; }, {"실패: ", true}, false, Ends::answer, {}, 0},
        {"failure, line only",
         []() -> int { throw common::ValueError("값 오류"); },
         {"메타데이터 저장 실패: "},
         false,
         Ends::fallback,
         {{LogLevel::error, "메타데이터 저장 실패: 값 오류"}},
         0},
        {"failure, warning level with trace",
         []() -> int { throw std::runtime_error("boom"); },
         {"progress_callback 호출 중 오류 (무시): ", true, LogLevel::warning},
         false,
         Ends::fallback,
         {{LogLevel::warning, "progress_callback 호출 중 오류 (무시): boom"}},
         1},
        {"failure raised again after its line",
         []() -> int { throw common::KeyError("'cache_dir'"); },
         {"섹션 a/b 처리 중 오류: ", true},
         true,
         Ends::raised_again,
         {{LogLevel::error, "섹션 a/b 처리 중 오류: 'cache_dir'"}},
         1},
        {"cancellation passes unlogged",
         []() -> int { throw common::CancelledError("cancelled"); },
         {"x: ", true},
         false,
         Ends::cancelled,
         {},
         0},
        {"interrupt passes unlogged",
         []() -> int { throw common::Interrupt{}; },
         {"x: ", true},
         false,
         Ends::interrupted,
         {},
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLog log;
        std::string given;
        auto go_on = [&](const std::string &message) -> int {
            given = message;
            // A bare `throw;` needs an exception being handled, so this works only because `go_on`
            // is called from within the handler; called after it, the program would terminate.
            if (c.raise_again) throw;
            return -1;
        };
        Ends ended;
        int answer = 0;
        try {
            answer = plancraft::log_and_go_on(log, c.line, c.body, go_on);
            // -1 comes from `go_on` alone, and the one body that succeeds returns 7, so the value
            // tells which of the two answered.
            ended = answer == -1 ? Ends::fallback : Ends::answer;
        } catch (const common::CancelledError &) {
            ended = Ends::cancelled;
        } catch (const common::Interrupt &) {
            ended = Ends::interrupted;
        } catch (const common::KeyError &e) {
            ended = Ends::raised_again;
            // The error raised again is the original, with its type and text, not one wrapped or
            // rebuilt with the prefix.
            EXPECT_STREQ(e.what(), "'cache_dir'");
        }
        EXPECT_EQ(ended, c.ends);
        if (c.ends == Ends::answer) EXPECT_EQ(answer, 7);
        EXPECT_EQ(log.lines, c.lines);
        EXPECT_EQ(log.traces, c.traces);
        // `go_on` gets the error's text without the prefix; the prefix and that text together make
        // up the logged line.
        if (!c.lines.empty()) EXPECT_EQ(c.line.prefix + given, c.lines[0].second);
    }
}

TEST(LogAndGoOn, AStepWithNothingToAnswerGoesOn) {
    RecordingLog log;
    bool after = false;
    // With a body that returns nothing, no `go_on` is needed: the failure is logged and control
    // simply comes back to the next statement.
    plancraft::log_and_go_on(log, {"캐시 파일 읽기 실패: "}, [] { throw common::OSError("없음"); });
    after = true;
    EXPECT_TRUE(after);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].second, "캐시 파일 읽기 실패: 없음");
    EXPECT_THROW(plancraft::log_and_go_on(log, {"y: "}, [] { throw common::CancelledError("c"); }),
                 common::CancelledError);
    // Still the one line from before, so the cancellation left no trace in the log in this form
    // either.
    EXPECT_EQ(log.lines.size(), 1u);
}

}  // namespace
