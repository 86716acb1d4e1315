// Timing helpers of the C++ benchmarks. These machines are shared, so a single
// timing means little: the benchmarks take the best of several rounds (the one
// least disturbed by other load) and compare it with a baseline timed the same
// way in the same run.
#pragma once

#include <algorithm>
#include <chrono>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The shortest of `rounds` timed calls of f.
template <class F>
double best_seconds(int rounds, F &&f) {
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        f();
        best = std::min(best, seconds_since(t0));
    }
    return best;
}

// The same after one untimed call, which pays for first-touch page faults,
// cold caches and lazily built state.
template <class F>
double warm_best_seconds(int rounds, F &&f) {
    f();
    return best_seconds(rounds, f);
}

}  // namespace bench
