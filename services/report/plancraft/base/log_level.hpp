// The levels of the report object's logger, as the stages name the lines
// they hand to it, the log port of every group's stages, and the one way a
// stage logs an ordinary failure and goes on (every group uses these).
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "common/errors.hpp"

namespace plancraft {

enum class LogLevel { debug, info, warning, error };
using LogSink = std::function<void(LogLevel, const std::string &)>;

// Where a stage reports: self.logger.<level>(line), looked up at each line,
// and a caught failure's stack trace on standard error, as the host prints an
// exception it caught.
class StageLog {
  public:
    virtual ~StageLog() = default;
    virtual void log(LogLevel level, const std::string &line) = 0;
    virtual void print_trace(const std::exception_ptr &error) = 0;
};

// How a stage reports an ordinary failure before it goes on: the line
// "<prefix><message>" at `level`, then the trace when `trace`.
struct FailureLine {
    std::string prefix;
    bool trace = false;
    LogLevel level = LogLevel::error;
};

// Runs `body`; an ordinary failure (a std::exception that is not a
// cancellation) is logged as `line` says, and `go_on(message)` answers for
// the body: a fallback value, or `throw;` to raise the very failure again.
// A cancellation (common::CancelledError) and an interrupt (common::Interrupt,
// no std::exception) pass through untouched and unlogged.
template <class Body, class GoOn>
auto log_and_go_on(StageLog &log, const FailureLine &line, Body &&body, GoOn &&go_on) -> decltype(body()) {
    try {
        return body();
    } catch (const common::CancelledError &) {
        throw;
    } catch (const std::exception &e) {
        const std::string message = e.what();
        log.log(line.level, line.prefix + message);
        if (line.trace) log.print_trace(std::current_exception());
        return go_on(message);
    }
}

// The same for a step whose failure leaves nothing to answer.
template <class Body>
void log_and_go_on(StageLog &log, const FailureLine &line, Body &&body) {
    log_and_go_on(log, line, std::forward<Body>(body), [](const std::string &) {});
}

}  // namespace plancraft
