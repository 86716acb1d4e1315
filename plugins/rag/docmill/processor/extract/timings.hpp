// Where the time of text extraction goes: process-wide totals per phase, kept
// always (a clock read per phase boundary) so a benchmark can split one run's
// per-file time without a second, differently built run.
#pragma once

#include "common/phase_timings.hpp"

namespace docmill::extract {

enum class Phase {
    TOTAL,        // whole extract_text calls
    SETTINGS,     // settings builds
    READ_DECODE,  // file reads and text decoding
    SPLIT,        // the chunking engine
    HOST_CALLS,   // calls of the host's Python functions
    COUNT_,
};

using TimingTotals = common::PhaseTotals<Phase>;
using ScopedTimer = common::ScopedPhaseTimer<Phase>;

inline void add_time(Phase phase, int64_t ns) { common::PhaseTimings<Phase>::add_time(phase, ns); }
inline void count_call() { common::PhaseTimings<Phase>::count_call(); }
inline TimingTotals timing_totals() { return common::PhaseTimings<Phase>::totals(); }
inline void reset_timings() { common::PhaseTimings<Phase>::reset(); }

}  // namespace docmill::extract
