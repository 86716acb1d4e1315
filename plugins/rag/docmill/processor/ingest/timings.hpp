// Where the time of single-file ingestion goes: process-wide totals per phase,
// kept always (a clock read per phase boundary) so the ingestion benchmark can
// split one run without a second, differently built run.
#pragma once

#include "common/phase_timings.hpp"

namespace docmill::ingest {

enum class Phase {
    TOTAL,         // whole process_document calls
    CHECK,         // change detection
    EXTRACTION,    // the extract_text call
    CHUNKING,      // the chunking engine
    SCORES,        // the three quality scores
    EMBEDDING,     // the enhanced-embedding call
    STORAGE,       // the collection hand-off, the upsert and the registration
    STATUS,        // status record writes
    IMAGES,        // the document image step, its host calls included
    IMAGE_HOST,    // the image step's host calls (extractor, descriptions, the page's file list)
    IMAGE_SEARCH,  // the per-chunk search of the page's image file, the vector call excluded
    COUNT_,
};

using TimingTotals = common::PhaseTotals<Phase>;
using ScopedTimer = common::ScopedPhaseTimer<Phase>;

inline void add_time(Phase phase, int64_t ns) { common::PhaseTimings<Phase>::add_time(phase, ns); }
inline void count_call() { common::PhaseTimings<Phase>::count_call(); }
inline TimingTotals timing_totals() { return common::PhaseTimings<Phase>::totals(); }
inline void reset_timings() { common::PhaseTimings<Phase>::reset(); }

}  // namespace docmill::ingest
