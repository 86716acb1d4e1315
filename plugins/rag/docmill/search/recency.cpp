/*
 * Scores a chunk by the age of its stored date. date_score tries its readings in turn and the
 * first that yields a date decides; days_old then places that date and the present on one
 * microsecond scale, and score_of turns the day count into a linearly falling score with a floor.
 * The present comes from the RecencyClock passed in, so a caller can fix it.
 */
#include "plugins/rag/docmill/search/recency.hpp"

#include <algorithm>
#include <chrono>

#include "common/errors.hpp"
#include "plugins/rag/docmill/dates/stored_date.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::search {

namespace dt = common::datetime;

namespace {

// Days from 0001-01-01 (proleptic Gregorian), as date.toordinal() - 1.
int64_t days_before(int year, int month, int day) {
    // The divisions add the leap days of the years already finished. For 2024-03-01, y is 2023 and
    // gives 738885 days; January and February add 60, making 738945.
    int64_t y = year - 1;
    int64_t days = y * 365 + y / 4 - y / 100 + y / 400;
    for (int m = 1; m < month; ++m) days += dt::days_in_month(year, m);
    return days + day - 1;
}

// Microseconds since 0001-01-01 on the value's own clock, moved to UTC when it has an offset.
int64_t instant_us(const dt::DateTime &v) {
    int64_t us = days_before(v.year, v.month, v.day) * dt::US_PER_DAY;
    us += ((int64_t(v.hour) * 60 + v.minute) * 60 + v.second) * dt::US_PER_SECOND + v.microsecond;
    // Subtracting the offset gives UTC: 09:00 at +9 hours becomes 00:00.
    if (v.offset_us) us -= *v.offset_us;
    return us;
}

// C++ division truncates toward zero, so -7 / 2 is -3 where this gives -4. Plain division would
// count a date a few hours ahead as day 0.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

double score_of(const dt::DateTime &date, const RecencyClock &clock) {
    // The floor takes over at day 657, where 1 - 657 / 730 is 0.1. There is no upper limit: a date
    // 73 days ahead scores 1.1.
    return std::max(0.1, 1.0 - static_cast<double>(days_old(date, clock)) / 730);
}

std::optional<dt::DateTime> parsed(const Value &value) {
    return dates::parse_modification_date(dates::stored_date_of(value), dates::logger_warning());
}

// The second reading of modification_date: a number as seconds, a text as a date.
std::optional<dt::DateTime> reread(const Value &value) {
    try {
        if (value.is_boolean()) return dt::from_timestamp_local(int64_t(value.get<bool>() ? 1 : 0));
        if (value.is_number_integer()) {
            // An unsigned value above INT64_MAX does not fit the signed type read below, so it
            // counts as no date.
            if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
            return dt::from_timestamp_local(value.get<int64_t>());
        }
        if (value.is_number_float()) return dt::from_timestamp_local(value.get<double>());
        if (value.is_string()) return parsed(value);
    } catch (const common::ValueError &) {
    }
    return std::nullopt;
}

}  // namespace

dt::DateTime RecencyClock::utc() const {
    if (now_utc) return now_utc();
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return dt::from_timestamp_utc(us / dt::US_PER_SECOND, static_cast<int>(us % dt::US_PER_SECOND));
}

int64_t days_old(const dt::DateTime &date, const RecencyClock &clock) {
    // The clock must match what instant_us does with the date: moved to UTC with an offset, left
    // on local time without one.
    dt::DateTime now = date.offset_us ? clock.utc() : clock.now_local();
    return floor_div(instant_us(now) - instant_us(date), dt::US_PER_DAY);
}

double date_score(const Value &metadata, const RecencyClock &clock) {
    auto modification = metadata.is_object() ? metadata.find("modification_date") : metadata.end();
    bool has_modification = metadata.is_object() && modification != metadata.end();
    if (has_modification && common::truthy(*modification)) {
        if (std::optional<dt::DateTime> date = parsed(*modification)) return score_of(*date, clock);
        logger().info("❌ 날짜 파싱 실패: modification_date=" + common::py_str(*modification));
    }
    // A falsy value skips the first reading but not this one, so a stored 0 is read as second 0 of
    // the epoch and the timestamp is not consulted.
    if (has_modification) {
        if (std::optional<dt::DateTime> date = reread(*modification)) return score_of(*date, clock);
    }
    const Value timestamp = value_or(metadata, "timestamp", nullptr);
    if (common::truthy(timestamp)) {
        if (std::optional<dt::DateTime> date = parsed(timestamp)) return score_of(*date, clock);
    }
    return 0.0;
}

}  // namespace docmill::search
