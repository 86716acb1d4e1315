/*
 * Checks reading, writing and converting date-times, partly against results recorded from Python
 * and partly against tables written by hand. In the recorded cases a conversion runs inside
 * iso_or_none, which turns a refusal into "None", and expected() maps a JSON null to the same
 * word, so both outcomes compare as plain strings. Local-time tests depend on TZ, which belongs to
 * the whole process: ZoneScope sets it for one block and restores it afterwards. Threads are
 * therefore started after the zone is set and joined before the scope ends.
 */
#include "common/datetime.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "python_cases.hpp"

namespace dt = common::datetime;
using common::Value;
using python_cases::show;

namespace {

// Expected results written by Python itself (tools/date_cases/gen_date_cases.py).
const Value &date_cases(const char *section) {
    // The file is parsed once, on the first call; later calls only pick a section out of the same
    // data.
    static const Value data = [] {
        std::ifstream in(std::string(TEST_SOURCE_DIR) + "/tests/cpp/common/data/date_cases.json", std::ios::binary);
        std::stringstream buf;
        buf << in.rdbuf();
        return Value::parse(buf.str());
    }();
    return data.at(section);
}

// Takes a callable rather than a value so that the conversion itself runs inside the try. Only
// ValueError counts as a refusal; another exception escapes and fails the test.
std::string iso_or_none(const std::function<dt::DateTime()> &fn) {
    try {
        return dt::isoformat(fn());
    } catch (const common::ValueError &) {
        return "None";
    }
}

std::string expected(const Value &v) { return v.is_null() ? "None" : v.get<std::string>(); }

// Sets TZ for one scope and puts the previous value back.
class ZoneScope {
  public:
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    // There is no tzset() here, so the conversions under test have to notice the new zone
    // themselves.
    explicit ZoneScope(const std::string &zone) {
        const char *old = std::getenv("TZ");
        if (old) saved_ = old;
        had_ = old != nullptr;
        setenv("TZ", zone.c_str(), 1);
    }
    // A variable that was absent is removed again rather than set to empty, because the C library
    // treats an empty TZ differently from a missing one. tzset() then makes the library reload the
    // restored zone.
    ~ZoneScope() {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    std::string saved_;
    // Tells a TZ that was set but empty from one that was not set; saved_ is empty in both cases.
    bool had_ = false;
};

TEST(DateTime, FromIsoformatMatchesPython) {
    size_t failures = 0;
    for (const auto &c : date_cases("iso")) {
        std::string text = c[0].get<std::string>();
        std::string got = iso_or_none([&] { return dt::fromisoformat(text); });
        EXPECT_EQ(got, expected(c[1])) << show(text);
        // Repeats the comparison to count mismatches, so a long run of failures ends with one
        // total.
        failures += got != expected(c[1]);
    }
    EXPECT_EQ(failures, 0u);
}

TEST(DateTime, IsoformatReadingEdges) {
    // Forms the date grammar refuses or bounds, beyond Python's own cases: the value and the error text.
    struct Case {
        const char *text;
        const char *iso;  // nullptr: refused
        // Compared only when iso is nullptr.
        const char *error;
    };
    // The week form works out by hand: ISO week 1 of 2024 starts on Monday 1 January, so day 1 of
    // week 3 is 15 January. The seventh fraction digit is cut off, not rounded: .1234567 gives
    // .123456, where rounding would give .123457.
    const Case cases[] = {
        {"2024-W03-1T10:30", "2024-01-15T10:30:00", nullptr},
        {"20240115T103000", "2024-01-15T10:30:00", nullptr},
        {"2023-12-01T10:30:00,5", "2023-12-01T10:30:00.500000", nullptr},
        {"2023-12-01T10:30:00.1234567", "2023-12-01T10:30:00.123456", nullptr},
        {"2023-12-01T10:30:00+09:00:30.5", "2023-12-01T10:30:00+09:00:30.500000", nullptr},
        {"2023-12-01T10:30:00-00:00", "2023-12-01T10:30:00+00:00", nullptr},
        {"2024-02-29T00:00:00", "2024-02-29T00:00:00", nullptr},
        {"2023-12-01T10:30:00 ", nullptr, "Invalid isoformat string: '2023-12-01T10:30:00 '"},
        {"2023-1201T10:30", nullptr, "Invalid isoformat string: '2023-1201T10:30'"},
        {"2023-12-01T10:30.5", nullptr, "Invalid isoformat string: '2023-12-01T10:30.5'"},
        {"2023-02-29T00:00:00", nullptr, "day is out of range for month"},
        {"2023-12-01T10:30:00+24:00", nullptr,
         "offset must be a timedelta strictly between -timedelta(hours=24) and timedelta(hours=24), not "
         "datetime.timedelta(days=1)."},
        {"2023-12-01T10:30:00-24:00", nullptr,
         "offset must be a timedelta strictly between -timedelta(hours=24) and timedelta(hours=24), not "
         "datetime.timedelta(days=-1)."},
    };
    for (const auto &c : cases) {
        if (c.iso) {
            EXPECT_EQ(dt::isoformat(dt::fromisoformat(c.text)), c.iso) << c.text;
            continue;
        }
        try {
            dt::fromisoformat(c.text);
            ADD_FAILURE() << c.text << " was read";
        } catch (const common::ValueError &e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.text;
        }
    }
}

TEST(DateTime, StrptimeMatchesPython) {
    for (const auto &c : date_cases("strptime")) {
        std::string text = c[0].get<std::string>(), format = c[1].get<std::string>();
        EXPECT_EQ(iso_or_none([&] { return dt::strptime(text, format); }), expected(c[2]))
            << show(text) << " by " << format;
    }
}

TEST(DateTime, StrptimeErrorTexts) {
    // One case for each way to fail: the text does not fit the format, text is left over, or the
    // day does not exist. In "2024-01-155" the day takes "15", which leaves "5".
    const std::pair<const char *, const char *> cases[] = {
        {"2024/01/05", "time data '2024/01/05' does not match format '%Y-%m-%d'"},
        {"2024-01-155", "unconverted data remains: 5"},
        {"2023-02-29", "day is out of range for month"},
    };
    for (const auto &[text, error] : cases) {
        try {
            dt::strptime(text, "%Y-%m-%d");
            ADD_FAILURE() << text << " was read";
        } catch (const common::ValueError &e) {
            EXPECT_EQ(std::string(e.what()), error);
        }
    }
    // An unknown directive in the format is refused with the same exception type as bad text.
    EXPECT_THROW(dt::strptime("2024", "%Y %q"), common::ValueError);
}

TEST(DateTime, TimestampsMatchPythonInEachZone) {
    // Each case holds the zone, the seconds, the local result and the UTC result. The scope lives
    // for one iteration, so the zone is put back before the next case.
    for (const auto &c : date_cases("timestamps")) {
        ZoneScope zone(c[0].get<std::string>());
        const Value &seconds = c[1];
        std::string label = c[0].get<std::string>() + " " + seconds.dump();
        // An object carries a floating-point value as hex text under "f", which avoids decimal
        // rounding. The two branches call the conversions with a double and with an int64_t, so
        // both argument types are covered.
        if (seconds.is_object()) {
            double s = python_cases::from_hex(seconds["f"].get<std::string>());
            EXPECT_EQ(iso_or_none([&] { return dt::from_timestamp_local(s); }), expected(c[2])) << label;
            EXPECT_EQ(iso_or_none([&] { return dt::from_timestamp_utc(s); }), expected(c[3])) << label;
        } else {
            int64_t s = seconds.get<int64_t>();
            EXPECT_EQ(iso_or_none([&] { return dt::from_timestamp_local(s); }), expected(c[2])) << label;
            EXPECT_EQ(iso_or_none([&] { return dt::from_timestamp_utc(s); }), expected(c[3])) << label;
        }
    }
}

TEST(DateTime, NonFiniteSecondsAreErrorsNotDates) {
    // 9.3e18 is finite but above the int64_t maximum of about 9.22e18, so it has to be refused
    // before any cast to an integer.
    for (double s : {std::nan(""), 1.0 / 0.0, -1.0 / 0.0, 9.3e18}) {
        EXPECT_THROW(dt::from_timestamp_local(s), common::ValueError) << s;
        EXPECT_THROW(dt::from_timestamp_utc(s), common::ValueError) << s;
    }
}

TEST(DateTime, LocalTimeFollowsTheZoneChangedAtRunTime) {
    ZoneScope seoul("Asia/Seoul");
    // 86400 seconds is midnight UTC on 2 January 1970: 09:00 that day in Seoul at +9 hours, and
    // 16:00 the day before in Los Angeles at -8.
    EXPECT_EQ(dt::isoformat(dt::from_timestamp_local(int64_t{86400})), "1970-01-02T09:00:00");
    // Changed directly, without tzset(), in the middle of the scope; the scope's destructor still
    // restores the zone found at the start.
    setenv("TZ", "America/Los_Angeles", 1);
    EXPECT_EQ(dt::isoformat(dt::from_timestamp_local(int64_t{86400})), "1970-01-01T16:00:00");
}

TEST(DateTime, WritingForms) {
    // The final 0 is the UTC offset in microseconds. Zero is written as +00:00, unlike an offset
    // that is not set, which writes no suffix at all.
    dt::DateTime v{2024, 3, 15, 0, 30, 5, 250000, 0};
    EXPECT_EQ(dt::isoformat(v), "2024-03-15T00:30:05.250000+00:00");
    EXPECT_EQ(dt::str(v), "2024-03-15 00:30:05.250000+00:00");
    v.microsecond = 0;
    // 5 * 3600 + 30 * 60 is 19800 seconds, written as -05:30; the seconds of an offset appear only
    // when they or the fraction are not zero.
    v.offset_us = -(5 * 3600 + 30 * 60) * dt::US_PER_SECOND;
    EXPECT_EQ(dt::isoformat(v), "2024-03-15T00:30:05-05:30");
    // One microsecond west of UTC: the sign stands before the whole offset, so it shows even
    // though hours, minutes and seconds are zero.
    v.offset_us = -1;
    EXPECT_EQ(dt::isoformat(v), "2024-03-15T00:30:05-00:00:00.000001");
    v.offset_us.reset();
    v.year = 1;
    EXPECT_EQ(dt::isoformat(v), "0001-03-15T00:30:05");
}

TEST(DateTime, ConversionsAreSafeAcrossThreads) {
    // Many threads converting and parsing at once (localtime_r, the shared
    // strptime pattern cache) must each get the single-thread answer.
    ZoneScope seoul("Asia/Seoul");
    std::vector<std::thread> threads;
    // One counter per thread, so no lock is needed; they are read only after every join.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 2000; ++i) {
                // 1710459005 is 23:30:05 UTC on 14 March, so in Seoul the date moves on to the
                // 15th as well.
                if (dt::isoformat(dt::from_timestamp_local(int64_t{1710459005})) != "2024-03-15T08:30:05") ++wrong[t];
                if (dt::isoformat(dt::strptime("2024-1-5 9:3:7", "%Y-%m-%d %H:%M:%S")) != "2024-01-05T09:03:07")
                    ++wrong[t];
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int w : wrong) EXPECT_EQ(w, 0);
}

}  // namespace
