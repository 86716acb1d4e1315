// Where the time of text extraction goes: process-wide totals per phase, kept
// always (a clock read per phase boundary) so a benchmark can split one run's
// per-file time without a second, differently built run.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace docmill::extract {

enum class Phase {
    TOTAL,        // whole extract_text calls
    SETTINGS,     // settings builds
    READ_DECODE,  // file reads and text decoding
    SPLIT,        // the chunking engine
    HOST_CALLS,   // calls of the host's Python functions
    COUNT_,
};

struct TimingTotals {
    std::array<int64_t, static_cast<size_t>(Phase::COUNT_)> ns{};
    int64_t calls = 0;  // extract_text calls
};

void add_time(Phase phase, int64_t ns);
void count_call();
TimingTotals timing_totals();
void reset_timings();

class ScopedTimer {
  public:
    explicit ScopedTimer(Phase phase) : phase_(phase), start_(std::chrono::steady_clock::now()) {}
    ~ScopedTimer() {
        add_time(
            phase_,
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count());
    }
    ScopedTimer(const ScopedTimer &) = delete;
    ScopedTimer &operator=(const ScopedTimer &) = delete;

  private:
    Phase phase_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace docmill::extract
