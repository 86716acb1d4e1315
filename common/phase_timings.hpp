// Process-wide time totals per phase of one pipeline, kept always (a clock
// read per phase boundary) so a benchmark can split one run's time without a
// second, differently built run. A pipeline declares its phases as an enum
// ending in COUNT_ and gets one set of totals per enum type.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace common {

template <typename Phase>
struct PhaseTotals {
    std::array<int64_t, static_cast<size_t>(Phase::COUNT_)> ns{};
    int64_t calls = 0;
};

template <typename Phase>
class PhaseTimings {
  public:
    static void add_time(Phase phase, int64_t ns) {
        ns_[static_cast<size_t>(phase)].fetch_add(ns, std::memory_order_relaxed);
    }
    static void count_call() { calls_.fetch_add(1, std::memory_order_relaxed); }

    static PhaseTotals<Phase> totals() {
        PhaseTotals<Phase> t;
        for (size_t i = 0; i < t.ns.size(); ++i) t.ns[i] = ns_[i].load(std::memory_order_relaxed);
        t.calls = calls_.load(std::memory_order_relaxed);
        return t;
    }

    static void reset() {
        for (auto &n : ns_) n.store(0, std::memory_order_relaxed);
        calls_.store(0, std::memory_order_relaxed);
    }

  private:
    static inline std::array<std::atomic<int64_t>, static_cast<size_t>(Phase::COUNT_)> ns_{};
    static inline std::atomic<int64_t> calls_{0};
};

// Adds the time from construction to destruction to one phase.
template <typename Phase>
class ScopedPhaseTimer {
  public:
    explicit ScopedPhaseTimer(Phase phase) : phase_(phase), start_(std::chrono::steady_clock::now()) {}
    ~ScopedPhaseTimer() {
        PhaseTimings<Phase>::add_time(
            phase_,
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count());
    }
    ScopedPhaseTimer(const ScopedPhaseTimer &) = delete;
    ScopedPhaseTimer &operator=(const ScopedPhaseTimer &) = delete;

  private:
    Phase phase_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace common
