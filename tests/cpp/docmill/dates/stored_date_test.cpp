/*
 * Checks how a stored modification date is read back: stored_date_of prepares a Value and
 * parse_modification_date turns it into a date, calling a warning callback when a chosen branch
 * fails. One table fixes the result and the number of warnings for text, empty, numeric and other
 * values, and a second test fixes the wording of the warning. Both run with the time zone set to
 * Seoul, because numbers are read as epoch seconds and shown as local time.
 */
#include "plugins/rag/docmill/dates/stored_date.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "common/datetime.hpp"

namespace dates = docmill::dates;
using common::Value;

namespace {

// The environment belongs to the whole process, so the fixture puts TZ back after each test;
// otherwise later tests in the same binary would run in Seoul time.
class SeoulTime : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *tz = std::getenv("TZ");
        had_ = tz != nullptr;
        // The value is copied before setenv runs, since the pointer from getenv may no longer be
        // valid after the variable changes.
        if (had_) saved_ = tz;
        setenv("TZ", "Asia/Seoul", 1);
    }
    // An unset TZ and an empty one mean different things to the C library, so a variable that was
    // absent is removed again and not set to an empty string.
    void TearDown() override {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
    }

  private:
    std::string saved_;
    bool had_ = false;
};

// SILENT stands for no warning and WARNS for exactly one.
enum Warn { SILENT, WARNS };

struct Case {
    Value input;
    const char *want;  // isoformat of the result; nullptr: no value
    Warn warn;
};

// Text with a capital T is read as ISO, where seven fraction digits are cut to six; the form with
// a blank refuses seven. Week dates work too: Monday of week 3 in 2024 is 15 January. For numbers,
// 86400 is midnight UTC on 2 January 1970, which is 09:00 in Seoul. True counts as 1 second, while
// false and zero count as empty. Numbers out of range, such as 1.7e12, give nothing and do not
// warn.
TEST_F(SeoulTime, StoredDateTable) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        // what the resolver stores, and the other writers' forms
        {"2024-01-15T10:30:00", "2024-01-15T10:30:00", SILENT},
        {"2024-01-15T10:30:00.123456+00:00", "2024-01-15T10:30:00.123456+00:00", SILENT},
        {"2024-01-15T10:30:00Z", "2024-01-15T10:30:00+00:00", SILENT},
        {"2024-01-15T10:30:00+09:00", "2024-01-15T10:30:00+09:00", SILENT},
        {"20240115T103000", "2024-01-15T10:30:00", SILENT},
        {"2024-W03-1T10:30", "2024-01-15T10:30:00", SILENT},
        {"2024-01-15T10:30:00.1234567", "2024-01-15T10:30:00.123456", SILENT},
        {"  2024-01-15T10:30:00\n", "2024-01-15T10:30:00", SILENT},
        {"2024-01-15 10:30:00.5", "2024-01-15T10:30:00.500000", SILENT},
        {"2024-1-5 9:3:7", "2024-01-05T09:03:07", SILENT},
        {"2024-01-15 \t10:30:00", "2024-01-15T10:30:00", SILENT},  // a blank then a tab: branch c
        {"2024-1-5", "2024-01-05T00:00:00", SILENT},
        {"2024-02-29", "2024-02-29T00:00:00", SILENT},
        // a branch chosen and failed: one warning
        {"2024-01-15 10:30:00.1234567", nullptr, WARNS},
        {"2024-01-15 10:30:00+09", nullptr, WARNS},
        {"2024-01-15 10:30", nullptr, WARNS},
        {"2023-02-29", nullptr, WARNS},
        {"Tue, 15 Jan 2024", nullptr, WARNS},  // its capital T picks the ISO branch
        {"2024-01-15t10:30:00", nullptr, WARNS},
        {"2024-01-15\t10:30:00", nullptr, WARNS},  // a tab alone is no blank: branch d
        {"2024-01-15T10:30:00+24:00", nullptr, WARNS},
        // no branch: silently nothing
        {"15.01.2024", nullptr, SILENT},
        {"2024/01/15", nullptr, SILENT},
        {"20240115", nullptr, SILENT},
        {" \t ", nullptr, SILENT},
        // empty values
        {"", nullptr, SILENT},
        {nullptr, nullptr, SILENT},
        {0, nullptr, SILENT},
        {-0.0, nullptr, SILENT},
        {false, nullptr, SILENT},
        {Value::array(), nullptr, SILENT},
        {Value::object(), nullptr, SILENT},
        // numbers: seconds since the epoch as local wall-clock time
        {true, "1970-01-01T09:00:01", SILENT},
        {86400, "1970-01-02T09:00:00", SILENT},
        {1710459005.25, "2024-03-15T08:30:05.250000", SILENT},
        {0.0000015, "1970-01-01T09:00:00.000002", SILENT},
        {1.7e12, nullptr, SILENT},
        {nan, nullptr, SILENT},
        {inf, nullptr, SILENT},
        {-inf, nullptr, SILENT},
        {std::numeric_limits<uint64_t>::max(), nullptr, SILENT},
        // other values by their text form: "[1, 2]" has a blank, so branch c refuses it
        {Value::array({1, 2}), nullptr, WARNS},
        {Value::array({"2024-01-05"}), nullptr, WARNS},
    };
    for (const auto &c : cases) {
        // A new list for each row keeps one row's warning out of the next row's count.
        std::vector<std::string> warnings;
        auto got = dates::parse_modification_date(dates::stored_date_of(c.input),
                                                  [&](const std::string &s) { warnings.push_back(s); });
        EXPECT_EQ(got ? common::datetime::isoformat(*got) : "None", c.want ? c.want : "None") << c.input.dump();
        EXPECT_EQ(warnings.size(), c.warn == WARNS ? 1u : 0u) << c.input.dump();
    }
}

// The surrounding blanks are trimmed before parsing, so the error is about the day and not the
// format. The message still quotes the input as it came, which explains the two blanks after the
// colon and the one before the comma.
TEST_F(SeoulTime, WarningShowsTheUntrimmedInput) {
    std::vector<std::string> warnings;
    dates::parse_modification_date(dates::stored_date_of(" 2023-02-29 "),
                                   [&](const std::string &s) { warnings.push_back(s); });
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "날짜 파싱 실패:  2023-02-29 , 오류: day is out of range for month");
    // The callback appends to the same list, so it is emptied before the second message is
    // compared as the whole list.
    warnings.clear();
    dates::parse_modification_date(dates::stored_date_of("Tue, 15 Jan 2024"),
                                   [&](const std::string &s) { warnings.push_back(s); });
    EXPECT_EQ(warnings, std::vector<std::string>{"날짜 파싱 실패: Tue, 15 Jan 2024, 오류: Invalid isoformat string: "
                                                 "'Tue, 15 Jan 2024'"});
}

}  // namespace
