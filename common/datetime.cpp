/*
 * Reads, checks and prints calendar date-times with the results and error texts of Python's
 * datetime. Text enters through fromisoformat(), a hand-written position parser, or strptime(),
 * which turns the format into a cached regular expression; both fill a DateTime and finish with
 * check_fields(). Timestamps enter as whole seconds plus microseconds, with floating-point input
 * split first. The UTC path computes the date from day ordinals, while the local path relies on
 * the C library's time zone rules. isoformat() writes the fields it is given without checking
 * them.
 */
#include "common/datetime.hpp"

#include <sys/time.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>

#include "common/errors.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"

namespace common::datetime {

namespace {

// Indexed by month number, so slot 0 is just padding. The values are for a common year.
constexpr int DAYS_BEFORE_MONTH[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Days since 0001-01-01 (day 1), as Python's date.toordinal(); for years >= 1.
int64_t ymd_to_ord(int64_t year, int month, int day) {
    int64_t y = year - 1;
    // Counts the days of all years before this one. For 1970-01-01, y is 1969 and the sum is
    // 718685 + 492 - 19 + 4 = 719162; adding day 1 gives ordinal 719163, the figure used for the
    // epoch elsewhere here.
    int64_t before_year = y * 365 + y / 4 - y / 100 + y / 400;
    int before_month = DAYS_BEFORE_MONTH[month] + (month > 2 && is_leap(static_cast<int>(year)) ? 1 : 0);
    return before_year + before_month + day;
}

// The inverse for any ordinal, by floor division so that days before year 1
// come out as years <= 0 (which the range check then refuses).
void ord_to_ymd(int64_t ordinal, int64_t &year, int &month, int &day) {
    // Civil-from-days over days since 1970-01-01 (0001-01-01 is ordinal 1 = day -719162).
    int64_t z = ordinal - 719163 + 719468;
    // An era is 400 years, always 146097 days. Shifting a negative z first makes the division
    // round down: z = -1 gives era -1 and day 146096 within it, so `doe` is never negative.
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    // The years here begin on 1 March, which puts the leap day last. The three corrections take
    // out the leap days passed so far, so that dividing by 365 gives a year from 0 to 399.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and five of them in a row span 153 days. Day 306 gives (1530 +
    // 2) / 153 = 10, which is January, and the line below subtracts 306 to reach day 1.
    int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close a March-based year but belong to the next calendar year.
    year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

[[noreturn]] void year_out_of_range(int64_t year) {
    throw ValueError("year " + std::to_string(year) + " is out of range");
}

// repr(timedelta(microseconds=us)), for the offset range message.
std::string timedelta_repr(int64_t us) {
    // Days round down, so the remainder is never negative, as in Python's normal form: -1
    // microsecond prints as days=-1, seconds=86399, microseconds=999999.
    int64_t days = us >= 0 ? us / US_PER_DAY : -((-us + US_PER_DAY - 1) / US_PER_DAY);
    int64_t rest = us - days * US_PER_DAY;
    int64_t seconds = rest / US_PER_SECOND, micros = rest % US_PER_SECOND;
    std::string out;
    auto add = [&out](const char *name, int64_t v) {
        if (v == 0) return;
        if (!out.empty()) out += ", ";
        out += std::string(name) + "=" + std::to_string(v);
    };
    add("days", days);
    add("seconds", seconds);
    add("microseconds", micros);
    return "datetime.timedelta(" + (out.empty() ? std::string("0") : out) + ")";
}

void check_offset(int64_t offset_us) {
    // Exactly 24 hours is already too much, in either direction.
    if (offset_us <= -US_PER_DAY || offset_us >= US_PER_DAY)
        throw ValueError(
            "offset must be a timedelta strictly between -timedelta(hours=24) and timedelta(hours=24), not " +
            timedelta_repr(offset_us) + ".");
}

// Writes the last two decimal digits, padded with a zero (7 gives "07"). The value must not be
// negative, or the characters would fall outside '0' to '9'.
void append_2(std::string &out, int64_t v) {
    out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
}

// ---- ISO 8601 reading ----------------------------------------------------
// Byte positions over the UTF-8 text, as CPython's parser walks it; reading
// past the end gives NUL, as its NUL-terminated buffer does.

struct IsoText {
    std::string_view s;
    char at(size_t i) const { return i < s.size() ? s[i] : '\0'; }
    static bool digit(char c) { return c >= '0' && c <= '9'; }
    // Adds digits onto whatever `var` holds, so the caller must set it to 0 first. On failure `p`
    // stays at the character that was not a digit, and `var` keeps the digits read so far.
    bool digits(size_t &p, int &var, size_t n) const {
        for (size_t i = 0; i < n; ++i, ++p) {
            char c = at(p);
            if (!digit(c)) return false;
            var = var * 10 + (c - '0');
        }
        return true;
    }
};

// Where the date ends and the separator stands: the date forms are told apart
// by characters 4 and 5 (CPython's rule, ambiguities resolved as it does).
size_t find_separator(const IsoText &t) {
    const size_t len = t.s.size();
    // Of the accepted forms YYYYWww alone has seven characters, so the date takes up the whole
    // text.
    if (len == 7) return 7;
    if (t.at(4) == '-') {
        if (t.at(5) != 'W') return 10;  // YYYY-MM-DD
        if (len < 8) return std::string::npos;
        // The hyphen at position 8 may introduce a weekday or be the separator itself.
        // "2020-W01-1" has no digit at position 10, so the date runs to 10; "2020-W01-10:30" has
        // one, so the date ends at 8 and the time is 10:30.
        if (len > 8 && t.at(8) == '-') {
            if (len == 9) return std::string::npos;
            if (len > 10 && IsoText::digit(t.at(10))) return 8;  // YYYY-Www-HH...: separator "-"
            return 10;                                           // YYYY-Www-D
        }
        return 8;  // YYYY-Www
    }
    if (t.at(4) == 'W') {  // YYYYWww or YYYYWwwD
        size_t idx = 7;
        while (idx < len && IsoText::digit(t.at(idx))) ++idx;
        // A digit run that stops at 7 or 8 ends where the date ends: "2020W01T10" gives 7 and
        // "2020W011T10" gives 8.
        if (idx < 9) return idx;
        // A longer run means the separator is a digit too, and parity decides. Time fields are two
        // digits wide, so 7 + 1 + 4 = 12 is even and means no weekday, while 8 + 1 + 4 = 13 is odd
        // and means there is one.
        return idx % 2 == 0 ? 7 : 8;
    }
    return 8;  // YYYYMMDD
}

bool iso_week_to_ymd(int iso_year, int week, int weekday, DateTime &out) {
    if (week <= 0 || week >= 53) {
        bool long_year = false;
        // A year has a week 53 if 1 January is a Thursday, or a Wednesday in a leap year. Weekdays
        // count from Monday as 0, hence 3 and 2.
        if (week == 53) {
            int64_t first_weekday = (ymd_to_ord(iso_year, 1, 1) + 6) % 7;
            long_year = first_weekday == 3 || (first_weekday == 2 && is_leap(iso_year));
        }
        if (!long_year) return false;
    }
    if (weekday <= 0 || weekday >= 8) return false;
    int64_t first_day = ymd_to_ord(iso_year, 1, 1);
    int64_t first_weekday = (first_day + 6) % 7;
    // Week 1 is the one that holds the year's first Thursday. When 1 January falls on Friday or
    // later, week 1 starts the next Monday: in 2021 it was a Friday, so first_day - 4 + 7 is 4
    // January.
    int64_t week1_monday = first_day - first_weekday + (first_weekday > 3 ? 7 : 0);
    int64_t year = 0;
    ord_to_ymd(week1_monday + (week - 1) * 7 + weekday - 1, year, out.month, out.day);
    out.year = static_cast<int>(year);  // 0 or 10000 at the far ends: the range check refuses it
    return true;
}

bool parse_iso_date(const IsoText &t, size_t len, DateTime &out) {
    size_t p = 0;
    if (!t.digits(p, out.year, 4)) return false;
    const bool hyphens = t.at(p) == '-';
    // A hyphen after the year makes the later one compulsory, and without it none is accepted, so
    // "2020-0102" and "202001-02" both fail.
    if (hyphens) ++p;
    if (t.at(p) == 'W') {
        ++p;
        int week = 0, weekday = 0;
        if (!t.digits(p, week, 2)) return false;
        if (p < len) {
            if (hyphens && t.at(p++) != '-') return false;
            if (!t.digits(p, weekday, 1)) return false;
        } else {
            // A week without a weekday stands for its Monday.
            weekday = 1;
        }
        return iso_week_to_ymd(out.year, week, weekday, out) && p == len;
    }
    if (!t.digits(p, out.month, 2)) return false;
    if (hyphens && t.at(p++) != '-') return false;
    if (!t.digits(p, out.day, 2)) return false;
    // The date must end exactly at the separator, so leftover characters are refused and not
    // skipped.
    return p == len;
}

// HH[[:]MM[[:]SS[(.|,)f+]]] filling exactly [begin, end); the first
// separator decides whether colons stand between all fields or none.
bool parse_iso_clock(const IsoText &t, size_t begin, size_t end, int &h, int &m, int &s, int &us) {
    h = m = s = us = 0;
    size_t p = begin;
    if (!t.digits(p, h, 2) || p > end) return false;
    // The text may stop after any complete field; the remaining ones keep the zeros set above.
    if (p == end) return true;
    const bool colons = t.at(p) == ':';
    if (colons) ++p;
    if (!t.digits(p, m, 2) || p > end) return false;
    if (p == end) return true;
    if (colons && t.at(p++) != ':') return false;
    if (!t.digits(p, s, 2) || p > end) return false;
    if (p == end) return true;
    if (t.at(p) != '.' && t.at(p) != ',') return false;
    // A decimal mark needs at least one digit after it.
    if (++p >= end) return false;
    int n = 0;
    for (; p < end; ++p) {
        char c = t.at(p);
        if (!IsoText::digit(c)) return false;
        if (n < 6) us = us * 10 + (c - '0'), ++n;  // digits after the sixth are dropped
    }
    // Scales a short fraction to microseconds: ".5" has read 5 after one digit, and five more
    // steps make it 500000.
    for (; n < 6; ++n) us *= 10;
    return true;
}

bool parse_iso_time(const IsoText &t, size_t begin, DateTime &out) {
    const size_t len = t.s.size();
    if (begin >= len) return false;
    // The clock part runs up to the first Z, plus or minus. If there is none, offset_us is not
    // touched.
    size_t tz = begin;
    while (tz < len && t.at(tz) != 'Z' && t.at(tz) != '+' && t.at(tz) != '-') ++tz;
    if (!parse_iso_clock(t, begin, tz, out.hour, out.minute, out.second, out.microsecond)) return false;
    if (tz == len) return true;
    if (t.at(tz) == 'Z') {
        if (tz + 1 != len) return false;
        out.offset_us = 0;
        return true;
    }
    // The sign covers the whole offset and not just its hours: "-05:30" is -(5 * 3600 + 30 * 60) =
    // -19800 seconds.
    const int64_t sign = t.at(tz) == '-' ? -1 : 1;
    int h = 0, m = 0, s = 0, us = 0;
    if (!parse_iso_clock(t, tz + 1, len, h, m, s, us)) return false;
    int64_t offset = sign * ((int64_t{h} * 3600 + m * 60 + s) * US_PER_SECOND + us);
    // Throws its own message where a malformed offset returns false, so the caller can tell a
    // range error from bad syntax.
    check_offset(offset);
    out.offset_us = offset;
    return true;
}

// ---- strptime ----------------------------------------------------------

const char *strptime_directive(char c) {
    switch (c) {
        case 'd':
            return "(?P<d>3[0-1]|[1-2]\\d|0[1-9]|[1-9]| [1-9])";
        case 'f':
            return "(?P<f>[0-9]{1,6})";
        case 'H':
            return "(?P<H>2[0-3]|[0-1]\\d|\\d)";
        case 'm':
            return "(?P<m>1[0-2]|0[1-9]|[1-9])";
        case 'M':
            return "(?P<M>[0-5]\\d|\\d)";
        case 'S':
            return "(?P<S>6[0-1]|[0-5]\\d|\\d)";
        case 'Y':
            return "(?P<Y>\\d\\d\\d\\d)";
        case '%':
            return "%";
        default:
            return nullptr;
    }
}

// The format as the regular expression Python's _strptime builds from it.
std::string strptime_pattern(std::string_view format) {
    static const regex::Regex special(R"(([\\.^$*+?\(\){}\[\]|]))");
    static const regex::Regex blanks(R"(\s+)");
    // Punctuation is escaped before blanks are replaced; the other way round, the backslash of the
    // inserted \s+ would be escaped itself. The percent sign is not in the escaped set, so
    // directives survive: "%Y.%m %d" becomes "%Y\.%m\s+%d".
    std::string escaped = blanks.sub(R"(\\s+)", regex::Subject(special.sub(R"(\\\1)", regex::Subject(format))));
    std::string out;
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '%') {
            out += escaped[i];
            continue;
        }
        char c = i + 1 < escaped.size() ? escaped[i + 1] : '\0';
        const char *directive = strptime_directive(c);
        if (!directive) {
            if (c == '\0') throw ValueError("stray % in format " + text::repr(format));
            throw ValueError("'" + std::string(1, c) + "' is a bad directive in format " + text::repr(format));
        }
        out += directive;
        // Skips the directive letter as well, so in "%%" the second sign is not taken as the start
        // of another directive.
        ++i;
    }
    return out;
}

const regex::Regex &strptime_regex(std::string_view format) {
    static std::mutex mu;
    static std::map<std::string, regex::Regex, std::less<>> cache;
    // The lock covers lookup and insertion. The returned reference stays good after it is
    // released, because map nodes do not move and entries are not removed. A bad format throws
    // before anything is inserted, so it throws again on the next call.
    std::lock_guard<std::mutex> lock(mu);
    auto it = cache.find(format);
    if (it == cache.end())
        it = cache.emplace(std::string(format), regex::Regex(strptime_pattern(format), regex::IGNORECASE)).first;
    return it->second;
}

// int() of a run of Unicode decimal digits.
int digits_value(std::string_view digits) {
    // Works by code point because \d also matches decimal digits outside ASCII. The patterns pass
    // at most six digits, so the int cannot overflow.
    int v = 0;
    for (size_t pos = 0; pos < digits.size();) v = v * 10 + text::decimal_value(text::next_cp(digits, pos));
    return v;
}

// ---- seconds to date-time --------------------------------------------------

// Python's split of a float timestamp: microseconds rounded half to even.
void split_seconds(double seconds, int64_t &whole, int &micros) {
    // Tested first so that NaN gets its own message; the range test below would refuse it too,
    // with a different one. Infinity is left to that test.
    if (std::isnan(seconds)) throw ValueError("Invalid value NaN (not a number)");
    double intpart = 0;
    double floatpart = std::modf(seconds, &intpart) * 1e6;
    floatpart = std::nearbyint(floatpart);  // the default rounding mode is to nearest, ties to even
    // modf gives both parts the sign of the input, and rounding can carry into a full second.
    // -1.25 splits into -1 and -250000, which becomes -2 and 750000, so microseconds end up
    // between 0 and 999999.
    if (floatpart >= 1e6) {
        floatpart -= 1e6;
        intpart += 1.0;
    } else if (floatpart < 0) {
        floatpart += 1e6;
        intpart -= 1.0;
    }
    // Checked while still a double, since converting a value that int64_t cannot hold is
    // undefined. The upper bound, 2 to the power 63, is itself excluded.
    if (!(intpart >= -9223372036854775808.0 && intpart < 9223372036854775808.0))
        throw ValueError("timestamp out of range for platform time_t");
    whole = static_cast<int64_t>(intpart);
    micros = static_cast<int>(floatpart);
}

}  // namespace

bool is_leap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int days_in_month(int year, int month) {
    static constexpr int DAYS[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : DAYS[month];
}

void check_fields(const DateTime &v) {
    // Year and month come before day because days_in_month() uses the month as an array index.
    if (v.year < 1 || v.year > 9999) year_out_of_range(v.year);
    if (v.month < 1 || v.month > 12) throw ValueError("month must be in 1..12");
    if (v.day < 1 || v.day > days_in_month(v.year, v.month)) throw ValueError("day is out of range for month");
    if (v.hour < 0 || v.hour > 23) throw ValueError("hour must be in 0..23");
    if (v.minute < 0 || v.minute > 59) throw ValueError("minute must be in 0..59");
    if (v.second < 0 || v.second > 59) throw ValueError("second must be in 0..59");
    if (v.microsecond < 0 || v.microsecond > 999999) throw ValueError("microsecond must be in 0..999999");
    if (v.offset_us) check_offset(*v.offset_us);
}

std::string isoformat(const DateTime &v, char sep) {
    std::string out;
    out.reserve(40);
    // The year is written as two pairs, so it has four digits throughout the valid range: year 7
    // becomes "0007".
    append_2(out, v.year / 100);
    append_2(out, v.year % 100);
    out += '-';
    append_2(out, v.month);
    out += '-';
    append_2(out, v.day);
    out += sep;
    append_2(out, v.hour);
    out += ':';
    append_2(out, v.minute);
    out += ':';
    append_2(out, v.second);
    auto append_micros = [&out](int64_t us) {
        char buf[8];
        std::snprintf(buf, sizeof buf, ".%06d", static_cast<int>(us));
        out += buf;
    };
    if (v.microsecond != 0) append_micros(v.microsecond);
    if (v.offset_us) {
        int64_t off = *v.offset_us;
        out += off < 0 ? '-' : '+';
        // The sign is already written, and append_2() needs a value that is not negative.
        if (off < 0) off = -off;
        int64_t secs = off / US_PER_SECOND, us = off % US_PER_SECOND;
        append_2(out, secs / 3600);
        out += ':';
        append_2(out, secs / 60 % 60);
        // Offset seconds appear only if they or the fraction are not zero: -19800 seconds prints
        // as "-05:30".
        if (secs % 60 != 0 || us != 0) {
            out += ':';
            append_2(out, secs % 60);
            if (us != 0) append_micros(us);
        }
    }
    return out;
}

std::string str(const DateTime &v) { return isoformat(v, ' '); }

DateTime fromisoformat(std::string_view text) {
    const std::string invalid = "Invalid isoformat string: " + text::repr(text);
    // Python reads characters, not bytes: any one character may separate date
    // and time. Each non-ASCII character becomes one byte that matches no
    // other piece of the grammar, so positions count characters.
    std::string chars;
    chars.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) chars += text::next_cp(text, pos) < 0x80 ? text[pos - 1] : '\x80';
    // Every accepted form has at least seven characters.
    if (chars.size() < 7) throw ValueError(invalid);
    IsoText t{chars};
    DateTime out;
    out.year = out.month = out.day = 0;  // the digit reader accumulates into them
    size_t sep = find_separator(t);
    // The form may put the separator beyond a short text: "2020-1-1" has eight characters but its
    // form expects ten. Cutting the length to the real end leaves the parser to refuse it.
    if (sep == std::string::npos || !parse_iso_date(t, std::min(sep, chars.size()), out)) throw ValueError(invalid);
    if (chars.size() > sep && !parse_iso_time(t, sep + 1, out)) throw ValueError(invalid);
    // Runs after the grammar has matched, so "2021-02-30" is reported as a day out of range and
    // not as an invalid string.
    check_fields(out);
    return out;
}

DateTime strptime(std::string_view text, std::string_view format) {
    const regex::Regex &re = strptime_regex(format);
    regex::Subject subject(text);
    std::optional<regex::Match> m = re.match(subject);
    if (!m) throw ValueError("time data " + text::repr(text) + " does not match format " + text::repr(format));
    // match() is satisfied by a prefix of the text, so what is left over is checked separately and
    // has its own message.
    if (m->end() != text.size()) throw ValueError("unconverted data remains: " + std::string(text.substr(m->end())));
    DateTime out;
    // The year used when the format has no %Y.
    out.year = 1900;
    for (const auto &[name, value] : m->groupdict()) {
        if (!value) continue;
        if (name == "f") {
            // The digits are a fraction, so they are padded on the right: "25" becomes "250000".
            std::string digits = *value + std::string(6 - value->size(), '0');
            out.microsecond = digits_value(digits);
            continue;
        }
        std::string_view v = *value;
        if (name == "d" && v.starts_with(' ')) v.remove_prefix(1);  // int(" 5") ignores the blank
        int n = digits_value(v);
        if (name == "Y") out.year = n;
        if (name == "m") out.month = n;
        if (name == "d") out.day = n;
        if (name == "H") out.hour = n;
        if (name == "M") out.minute = n;
        if (name == "S") out.second = n;
    }
    check_fields(out);
    return out;
}

DateTime from_timestamp_utc(int64_t seconds, int microsecond) {
    // Division that rounds down: -1 gives day -1 with 86399 seconds left, or 23:59:59. Adding 1
    // before the sign change keeps the smallest int64_t from overflowing.
    int64_t days = seconds >= 0 ? seconds / 86400 : -((-(seconds + 1)) / 86400) - 1;
    int64_t rest = seconds - days * 86400;
    // 1970-01-01 is ordinal 719163; far-out counts fail the year check, not wrap.
    if (days > 3000000 || days < -800000) {
        // Just an estimate for the message. The limits above are wider than years 1 to 9999, so
        // dates near the edge are converted exactly and checked afterwards.
        int64_t approx_year = 1970 + days / 366;
        year_out_of_range(approx_year);
    }
    DateTime out;
    int64_t year = 0;
    ord_to_ymd(days + 719163, year, out.month, out.day);
    if (year < 1 || year > 9999) year_out_of_range(year);
    out.year = static_cast<int>(year);
    out.hour = static_cast<int>(rest / 3600);
    out.minute = static_cast<int>(rest / 60 % 60);
    out.second = static_cast<int>(rest % 60);
    out.microsecond = microsecond;
    // An offset of zero, unlike an absent one, makes isoformat() add "+00:00".
    out.offset_us = 0;
    return out;
}

DateTime from_timestamp_utc(double seconds) {
    int64_t whole = 0;
    int micros = 0;
    split_seconds(seconds, whole, micros);
    return from_timestamp_utc(whole, micros);
}

DateTime from_timestamp_local(int64_t seconds, int microsecond) {
    static_assert(sizeof(time_t) == sizeof(int64_t), "a 64-bit time_t is assumed");
    time_t t = static_cast<time_t>(seconds);
    tm local{};
    tzset();  // the zone follows TZ as it is now, not as it was when first read
    if (!localtime_r(&t, &local)) throw ValueError("timestamp out of range for platform localtime()");
    int64_t year = int64_t{local.tm_year} + 1900;
    if (year < 1 || year > 9999) year_out_of_range(year);
    DateTime out;
    out.year = static_cast<int>(year);
    out.month = local.tm_mon + 1;
    out.day = local.tm_mday;
    out.hour = local.tm_hour;
    out.minute = local.tm_min;
    out.second = local.tm_sec > 59 ? 59 : local.tm_sec;  // a leap second has no place in the value
    out.microsecond = microsecond;
    // Python looks one day back to detect a repeated hour, and that look fails
    // when it lands before year 1; the same instants fail here.
    if (seconds < std::numeric_limits<int64_t>::min() + 86400)
        throw ValueError("timestamp out of range for platform localtime()");
    // The result of this second conversion is used only for its failure or its year; no field of
    // `out` comes from it. The test above keeps the subtraction from overflowing.
    time_t probe = static_cast<time_t>(seconds - 86400);
    tm before{};
    if (!localtime_r(&probe, &before)) throw ValueError("timestamp out of range for platform localtime()");
    if (int64_t{before.tm_year} + 1900 < 1) year_out_of_range(int64_t{before.tm_year} + 1900);
    return out;
}

DateTime from_timestamp_local(double seconds) {
    int64_t whole = 0;
    int micros = 0;
    split_seconds(seconds, whole, micros);
    return from_timestamp_local(whole, micros);
}

DateTime now_local() {
    // Seconds and microseconds stay integers all the way, so no rounding through a double takes
    // place. An instant held in common::clock has no effect here.
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return from_timestamp_local(static_cast<int64_t>(tv.tv_sec), static_cast<int>(tv.tv_usec));
}

}  // namespace common::datetime
