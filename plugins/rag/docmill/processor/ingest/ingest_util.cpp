// Small helpers of the ingestion steps: date-time texts, error texts, media
// types and page keys.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <typeinfo>

#include "common/codecs.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/redis/client.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "plugins/rag/docmill/processor/ingest/run.hpp"
#include "plugins/rag/docmill/processor/ingest/stored_path.hpp"
#include "plugins/rag/docmill/processor/progress.hpp"

namespace docmill::ingest {

namespace {

// Counts days from 1970-01-01 to a Gregorian date. The year is shifted to start in March, so a
// leap day falls at its end and needs no case of its own. For 1970-01-01, y becomes 1969, era 4,
// yoe 369, doy 306 and doe 135080, and 584388 + 135080 - 719468 gives 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Division truncates toward zero, so a negative year is lowered by 399 first to round down.
    // January of year 0 gives y = -1, era -1 and yoe 399, which keeps yoe within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

[[noreturn]] void bad_iso(const std::string &text) {
    throw common::ValueError("Invalid isoformat string: " + common::text::repr(text));
}

// Reads exactly n digits from pos. The length is checked before any access, so callers may pass a
// pos at or past the end, and a sign, a space or a short field ends in the same ValueError,
// quoting the whole text.
int digits(const std::string &s, size_t pos, size_t n) {
    if (pos + n > s.size()) bad_iso(s);
    int v = 0;
    for (size_t k = pos; k < pos + n; ++k) {
        if (s[k] < '0' || s[k] > '9') bad_iso(s);
        v = v * 10 + (s[k] - '0');
    }
    return v;
}

std::string two(int64_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02d", static_cast<int>(v));
    return b;
}

}  // namespace

// YYYY-MM-DD, then optionally a separator and HH[:MM[:SS[.f{1,6}]]] and an
// offset (Z or +HH:MM[:SS]).
IsoTime parse_isoformat(const std::string &s) {
    // The length test must come first, since it makes the fixed positions 4 and 7 readable.
    if (s.size() < 10 || s[4] != '-' || s[7] != '-') bad_iso(s);
    const int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
    if (mo < 1 || mo > 12 || d < 1 || d > 31) bad_iso(s);
    int64_t h = 0, mi = 0, sec = 0, us = 0;
    size_t pos = 10;
    std::optional<int64_t> offset;
    // A bare date skips this block and means midnight without an offset. A separator with nothing
    // after it is refused by digits.
    if (pos < s.size()) {
        ++pos;  // any one separator character
        h = digits(s, pos, 2);
        pos += 2;
        if (pos < s.size() && s[pos] == ':') {
            mi = digits(s, pos + 1, 2);
            pos += 3;
            if (pos < s.size() && s[pos] == ':') {
                sec = digits(s, pos + 1, 2);
                pos += 3;
                if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
                    // The fraction is scaled to microseconds by padding or cutting to six digits:
                    // ".5" becomes 500000, and ".1234567" becomes 123456, cut and not rounded.
                    size_t start = ++pos;
                    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
                    size_t n = pos - start;
                    if (n == 0) bad_iso(s);
                    std::string frac = s.substr(start, std::min<size_t>(n, 6));
                    while (frac.size() < 6) frac += '0';
                    us = std::stoll(frac);
                }
            }
        }
        // An offset may follow the hour, the minute, the second or the fraction, because pos stops
        // after whichever field came last.
        if (pos < s.size()) {
            if (s[pos] == 'Z' && pos + 1 == s.size()) {
                offset = 0;
            } else if (s[pos] == '+' || s[pos] == '-') {
                const int sign = s[pos] == '-' ? -1 : 1;
                int64_t oh = digits(s, pos + 1, 2), om = 0, os = 0;
                size_t p = pos + 3;
                // The comma keeps both the read and the step of p under the if. For "+05:30", om
                // becomes 30 and p reaches the end of the text.
                if (p < s.size() && s[p] == ':') om = digits(s, p + 1, 2), p += 3;
                if (p < s.size() && s[p] == ':') os = digits(s, p + 1, 2), p += 3;
                // Anything left over is refused, so "+0530" without its colon fails here.
                if (p != s.size()) bad_iso(s);
                // The sign covers the whole sum: "-03:30" gives -12600000000 microseconds.
                offset = sign * ((oh * 3600 + om * 60 + os) * 1000000);
            } else {
                bad_iso(s);
            }
        }
    }
    if (h > 23 || mi > 59 || sec > 59) bad_iso(s);
    IsoTime t;
    // wall_us holds the time as written, with the offset kept beside it and not applied. An empty
    // offset_us marks a text that named none, which iso_later tells apart from an offset of zero.
    t.wall_us =
        ((days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + sec) *
         1000000) +
        us;
    t.offset_us = offset;
    return t;
}

// Strictly later: equal instants give false. One time with an offset and one without have no
// common scale, so that pair throws.
bool iso_later(const IsoTime &a, const IsoTime &b) {
    if (a.offset_us.has_value() != b.offset_us.has_value())
        throw common::TypeError("can't compare offset-naive and offset-aware datetimes");
    return a.instant_us() > b.instant_us();
}

std::string iso_str(const IsoTime &t) {
    int64_t secs = t.wall_us / 1000000, us = t.wall_us % 1000000;
    // Brings a negative remainder back into 0 to 999999 for times before 1970: a wall_us of -1
    // becomes second -1 with 999999 microseconds, printed as 1969-12-31 23:59:59.999999.
    if (us < 0) us += 1000000, --secs;
    auto tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    // wall_us is already wall-clock time, so it is split as UTC; a local conversion would shift it
    // a second time.
    gmtime_r(&tt, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out = buf;
    if (us) {
        std::snprintf(buf, sizeof buf, ".%06d", static_cast<int>(us));
        out += buf;
    }
    if (t.offset_us) {
        int64_t o = *t.offset_us;
        out += o < 0 ? '-' : '+';
        // The sign is written first and then dropped, so that the division and remainder work on a
        // positive number: 12600000000 gives 03 and 30.
        o = o < 0 ? -o : o;
        out += two(o / 3600000000) + ":" + two(o / 60000000 % 60);
    }
    return out;
}

// Gives the modification time in UTC, with a fraction only when its microseconds are not zero. If
// stat fails, the current time stands in, so the caller gets a valid text and no error.
std::string file_mtime_utc_iso(const std::string &path) {
    struct stat st {};
    std::time_t secs;
    long us;
    if (::stat(path.c_str(), &st) == 0) {
        secs = st.st_mtim.tv_sec;
        us = st.st_mtim.tv_nsec / 1000;
    } else {
        auto now = std::chrono::system_clock::now().time_since_epoch();
        auto total = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
        secs = static_cast<std::time_t>(total / 1000000);
        us = static_cast<long>(total % 1000000);
    }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (us) std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ".%06ld", us);
    return std::string(buf) + "+00:00";
}

// Numbers and booleans compare by value across their types, so 1, 1.0 and true are one key. If
// either side is something else, plain equality decides.
bool same_page_key(const Value &a, const Value &b) {
    auto numeric = [](const Value &v) { return v.is_number() || v.is_boolean(); };
    auto as_double = [](const Value &v) { return v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>(); };
    if (numeric(a) && numeric(b)) return as_double(a) == as_double(b);
    return a == b;
}

// The extension is lower-cased first, so "Report.PDF" counts as a PDF. An unlisted or absent
// extension gets the general binary type.
std::string media_type_of(const std::string &base_name) {
    const std::string ext = common::text::lower(common::paths::splitext(base_name).second);
    if (ext == ".pdf") return "application/pdf";
    if (ext == ".doc") return "application/msword";
    if (ext == ".docx") return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
    if (ext == ".txt") return "text/plain";
    return "application/octet-stream";
}

std::string error_text(const std::exception &e) { return e.what(); }

// Builds a traceback-like text with a fixed frame line, not a real stack. The first matching cast
// names the kind, so a type derived from another in this chain has to be tested before its base;
// an unlisted type stays "Exception".
std::string traceback_text(const std::exception &e) {
    const char *kind = "Exception";
    if (dynamic_cast<const common::KeyError *>(&e))
        kind = "KeyError";
    else if (dynamic_cast<const common::TypeError *>(&e))
        kind = "TypeError";
    else if (dynamic_cast<const common::ValueError *>(&e))
        kind = "ValueError";
    else if (dynamic_cast<const common::NotFoundError *>(&e))
        kind = "FileNotFoundError";
    else if (dynamic_cast<const common::OSError *>(&e))
        kind = "OSError";
    else if (dynamic_cast<const common::redis::ConnectionError *>(&e))
        kind = "redis.exceptions.ConnectionError";
    else if (dynamic_cast<const common::redis::ResponseError *>(&e))
        kind = "redis.exceptions.ResponseError";
    else if (dynamic_cast<const common::DatabaseError *>(&e))
        kind = "DatabaseError";
    else if (dynamic_cast<const common::RuntimeError *>(&e))
        kind = "RuntimeError";
    return std::string("Traceback (most recent call last):\n  File \"docmill\", in process_document\n") + kind + ": " +
           e.what() + "\n";
}

}  // namespace docmill::ingest

namespace docmill::ingest {

// The id is a name-based UUID, so the same path and owners give the same id on each call. An empty
// path_owner also selects the plain form.
std::string document_hash(const std::string &file_path, const std::string &owner, const std::string &path_owner) {
    // The path's own owner keeps the plain path UUID, so documents stored
    // before owners were told apart keep their ids.
    if (path_owner.empty() || owner == path_owner)
        return common::uuid::uuid5_text(common::uuid::NAMESPACE_URL, file_path);
    // The owner becomes part of the hashed name, which gives another owner's document at the same
    // path an id of its own. Changing this suffix would change the ids of such documents.
    return common::uuid::uuid5_text(common::uuid::NAMESPACE_URL, file_path + "#owner=" + owner);
}

std::string aware_local_isoformat(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
    // Rounds down for times before 1970: -1 microsecond belongs to second -1, while exactly
    // -1000000 has no remainder and needs no correction.
    std::time_t secs = static_cast<std::time_t>(us / 1000000 - (us % 1000000 < 0 ? 1 : 0));
    std::tm tm{};
    localtime_r(&secs, &tm);
    // The offset is the one in force at t itself, so daylight saving time at that moment is
    // included.
    const long off = tm.tm_gmtoff;
    const long a = off < 0 ? -off : off;
    char buf[16];
    // An offset of -12600 seconds gives a = 12600 and is written as "-03:30".
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    return local_isoformat(t) + buf;
}

}  // namespace docmill::ingest
