// Where the time of single-file ingestion goes: process-wide totals per phase,
// kept always (a clock read per phase boundary) so the ingestion benchmark can
// split one run without a second, differently built run.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace docmill::ingest {

enum class Phase {
    TOTAL,       // whole process_document calls
    CHECK,       // change detection
    EXTRACTION,  // the extract_text call
    CHUNKING,    // the chunking engine
    SCORES,      // the three quality scores
    EMBEDDING,   // the enhanced-embedding call
    STORAGE,     // the collection hand-off, the upsert and the registration
    STATUS,      // status record writes
    COUNT_,
};

struct TimingTotals {
    std::array<int64_t, static_cast<size_t>(Phase::COUNT_)> ns{};
    int64_t calls = 0;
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

}  // namespace docmill::ingest
