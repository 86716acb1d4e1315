// The recency score of a chunk from its stored dates: modification_date first
// (as stored, then read again as seconds or text), then the ingestion
// timestamp. One year old scores 0.5, two years or more the floor of 0.1; a
// future date scores above 1.0.
#pragma once

#include <functional>

#include "common/datetime.hpp"
#include "plugins/rag/docmill/search/hybrid_types.hpp"

namespace docmill::search {

// The present moment as the score compares it: local wall-clock time for a
// date without an offset, UTC (offset zero) for one with an offset.
struct RecencyClock {
    std::function<common::datetime::DateTime()> now_local = common::datetime::now_local;
    std::function<common::datetime::DateTime()> now_utc;  // empty: the system clock

    common::datetime::DateTime utc() const;
};

// Whole days from `date` to the present, floored (an hour ahead is -1).
int64_t days_old(const common::datetime::DateTime &date, const RecencyClock &clock);

// max(0.1, 1 - days_old / 730) for the first date found in the chunk metadata,
// 0.0 when none is usable. A modification_date that does not read as a date is
// logged; nothing throws.
double date_score(const Value &metadata, const RecencyClock &clock);

}  // namespace docmill::search
