// The job's progress points: the percent formulas (real-valued division,
// left to right, then the integer part, exactly as the host computes them in
// floating point: int((g - 1) / N * 55) is 14 for g = 4, N = 11) and the three
// ways a call site reports: a stage point, a guarded and an unguarded detail point.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "services/report/plancraft/pipeline/job_port.hpp"

namespace plancraft::pipeline {

// Group g of n (counted from 1): 30 + int((g - 1) / n * 55).
int group_start_percent(int g, int n);
// 30 + int(g / n * 55).
int group_end_percent(int g, int n);
// int(30 + completed / total * 55); total must be positive (ZeroDivisionError otherwise).
int sequential_percent(int64_t completed, int64_t total);
// The i-th (from 0) of `count` subsections of group g of n run side by side:
// group start + int(i / count * int(55 / n)).
int parallel_percent(int g, int n, int i, int count);

struct DetailPoint {
    std::string message;
    std::optional<int> percent;
    std::string step_key;
    HostRef detail;
};

// The job's callable (none when the caller gave none) and the call sites.
class Progress {
  public:
    Progress(JobHost &host, HostRef callback);
    bool given() const { return given_; }
    const HostRef &callback() const { return callback_; }

    // Stage form: (message, percent); nothing guards it.
    void stage(const std::string &message, int percent);
    // Detail form, built and awaited inside one guard: an ordinary failure is
    // logged as the warning `prefix` + its text and the job goes on.
    void guarded_detail(const char *warning_prefix, const std::function<DetailPoint()> &build);
    // Detail form without a guard of its own.
    void unguarded_detail(const std::function<DetailPoint()> &build);

  private:
    void send(const DetailPoint &point);
    JobHost &host_;
    HostRef callback_;
    bool given_;
};

}  // namespace plancraft::pipeline
