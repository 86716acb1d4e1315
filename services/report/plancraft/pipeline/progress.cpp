/*
 * Maps group and subsection counts into the 30 to 85 percent band and passes progress points to
 * the host's callback, with both detail forms checking for a callback before they share one
 * sender.
 */
#include "services/report/plancraft/pipeline/progress.hpp"

#include "common/errors.hpp"

namespace plancraft::pipeline {

namespace {

// int(x) of a non-negative real.
int integer_part(double x) { return static_cast<int>(x); }

}  // namespace

int group_start_percent(int g, int n) { return 30 + integer_part(static_cast<double>(g - 1) / n * 55); }

int group_end_percent(int g, int n) { return 30 + integer_part(static_cast<double>(g) / n * 55); }

int sequential_percent(int64_t completed, int64_t total) {
    // A floating-point division would not throw by itself, and casting its infinity or NaN to int
    // is undefined.
    if (total == 0) throw common::ZeroDivisionError("division by zero");
    return integer_part(30 + static_cast<double>(completed) / static_cast<double>(total) * 55);
}

// For g = 2, n = 3, i = 1, count = 4: start 48, range 18, then int(4.5) = 4 gives 52.
int parallel_percent(int g, int n, int i, int count) {
    if (count == 0) throw common::ZeroDivisionError("division by zero");
    int range = integer_part(55.0 / n);
    return group_start_percent(g, n) + integer_part(static_cast<double>(i) / count * range);
}

// given_ reads the members, since the parameter is already moved from, so host_ and callback_ must
// stay declared before it.
Progress::Progress(JobHost &host, HostRef callback)
    : host_(host), callback_(std::move(callback)), given_(callback_ && !host_.is_none(callback_)) {}

void Progress::stage(const std::string &message, int percent) {
    if (!given_) return;
    host_.call_progress(callback_, {host_.text(message), host_.integer(percent)}, false);
}

void Progress::send(const DetailPoint &point) {
    // A missing percent goes as none, keeping four arguments.
    host_.call_progress(callback_,
                        {host_.text(point.message), point.percent ? host_.integer(*point.percent) : host_.none(),
                         host_.text(point.step_key), point.detail},
                        true);
}

void Progress::guarded_detail(const char *warning_prefix, const std::function<DetailPoint()> &build) {
    // Without a callback, build never runs.
    if (!given_) return;
    log_and_go_on(host_, {warning_prefix, false, LogLevel::warning}, [&] { send(build()); });
}

void Progress::unguarded_detail(const std::function<DetailPoint()> &build) {
    if (!given_) return;
    send(build());
}

}  // namespace plancraft::pipeline
