// A date-time value as Python's datetime holds one (proleptic Gregorian date,
// years 1..9999, microseconds, an optional fixed UTC offset) and the text forms
// and conversions the document-date code needs, each matching Python 3 exactly
// unless its line says otherwise. Plain C++: the binding edge turns a value
// into a real datetime object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common::datetime {

constexpr int64_t US_PER_SECOND = 1000000;
constexpr int64_t US_PER_DAY = 86400 * US_PER_SECOND;

struct DateTime {
    int year = 1, month = 1, day = 1;
    int hour = 0, minute = 0, second = 0, microsecond = 0;
    // Fixed offset from UTC in microseconds, strictly inside +-24 hours; none
    // for a wall-clock time with no zone attached (a "naive" datetime).
    std::optional<int64_t> offset_us;

    bool operator==(const DateTime &) const = default;
};

bool is_leap(int year);
int days_in_month(int year, int month);  // month 1..12

// datetime(...)'s range checks, in its order and with its messages
// ("year 0 is out of range", "day is out of range for month", ...). Throws
// common::ValueError.
void check_fields(const DateTime &value);

// isoformat(sep): ".ffffff" only when the microseconds are not zero; the offset
// as +HH:MM[:SS[.ffffff]], "+00:00" for UTC (never "Z").
std::string isoformat(const DateTime &value, char sep = 'T');
// str(datetime): isoformat with a blank for the "T".
std::string str(const DateTime &value);

// datetime.fromisoformat with the grammar of Python 3.12: the 3.11 C parser's
// leniencies are refused (a fraction after the hour or minute, a colon or
// nothing as the fraction mark, a mark without digits, a stray colon before
// the offset, anything after "Z" or the offset), and an offset with a
// fraction of a second on zero hours, minutes and seconds keeps it rather
// than collapsing to UTC. A time of 24:00 is refused, as 3.11 does. Throws
// common::ValueError ("Invalid isoformat string: '...'", or a range message).
DateTime fromisoformat(std::string_view text);

// datetime.strptime for the directives %Y %m %d %H %M %S %f, "%%", a
// whitespace run in the format (one or more white-space characters in the
// text) and literal characters; matched as Python's _strptime regex does,
// digits being ASCII only. Throws common::ValueError ("time data '...' does
// not match format '...'", "unconverted data remains: ...", range messages);
// an unsupported directive throws common::ValueError too.
DateTime strptime(std::string_view text, std::string_view format);

// datetime.fromtimestamp(t) (local wall-clock time, no offset, by the zone in
// TZ at the moment of the call) and datetime.fromtimestamp(t, timezone.utc).
// A float is split into seconds and microseconds rounded half to even, as
// Python does. NaN, infinities and seconds beyond a 64-bit time_t throw
// common::ValueError; a date outside years 1..9999 or a local-time
// conversion the C library refuses throws common::ValueError as well (never a
// wrapped year).
DateTime from_timestamp_local(double seconds);
DateTime from_timestamp_local(int64_t seconds, int microsecond = 0);
DateTime from_timestamp_utc(double seconds);
DateTime from_timestamp_utc(int64_t seconds, int microsecond = 0);

// datetime.now(): local wall-clock time, microseconds truncated, no offset.
DateTime now_local();

}  // namespace common::datetime
