// The HWP family's own dates: HWPX package documents, the date texts they
// hold, HWPX packages on disk, and HWP summary-information streams.
#include "plugins/rag/docmill/dates/hwp_date.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "fixtures.hpp"

namespace dates = docmill::dates;
namespace fx = date_fixtures;
using Strings = std::vector<std::string>;

namespace {

using fx::Lines;
using fx::show;

// Ends in a slash; a row below passes the same namespace without it, and both are accepted.
const std::string OPF = "http://www.idpf.org/2007/opf/";

// `metas` goes in as raw XML, so a test can pass other elements or odd attributes as well as the
// output of `meta`. `ns` is bound to the opf prefix used by the whole document.
std::string hpf(const std::string &metas, const std::string &ns = OPF) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?><opf:package xmlns:opf=\"" + ns +
           "\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><opf:metadata><opf:title>제목</opf:title>" + metas +
           "</opf:metadata></opf:package>";
}

// Nothing is escaped: a double quote, `<` or `&` in either argument would change or break the XML.
// The apostrophes in +09'00' are harmless inside double quotes.
std::string meta(const std::string &name, const std::string &content) {
    return "<opf:meta name=\"" + name + "\" content=\"" + content + "\"/>";
}

// Sets TZ for the test's lifetime.
class ZoneScope {
  public:
    // The old value is copied into a string before setenv, because the pointer from getenv may not
    // survive the change.
    explicit ZoneScope(const char *tz) {
        const char *old = std::getenv("TZ");
        if (old) saved_ = old;
        setenv("TZ", tz, 1);
    }
    // Scopes must end in reverse order of creation, as locals do, or an older value would be put
    // back too early.
    ~ZoneScope() {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
    }

  private:
    // Empty when TZ was not set at all, in which case the destructor removes the variable again.
    std::optional<std::string> saved_;
};

}  // namespace

TEST(HwpxDate, DateTextTable) {
    // Z, +09:00 and +09'00' are cut off without moving the clock time, while other offsets stay:
    // +0900 without a colon comes back as +09:00. Fractions become six digits, so .1234567 is cut
    // to .123456 and ",5" gives .500000. Week dates work: week 1 of 2023 starts on Monday 2
    // January, so 2023-W01-2 is the 3rd. One-digit months and days pass in a plain date.
    // Impossible days, second 60, a T with no time after it and spaces at either end give no date.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"2023-12-01T10:30:00Z", "2023-12-01T10:30:00"},
        {"2023-12-01T10:30:00+09:00", "2023-12-01T10:30:00"},
        {"2023-12-01T10:30:00+09'00'", "2023-12-01T10:30:00"},
        {"2023-12-01T10:30:00+0900", "2023-12-01T10:30:00+09:00"},
        {"2023-12-01T10:30:00-05:00", "2023-12-01T10:30:00-05:00"},
        {"2023-12-01T10:30:00-00:00", "2023-12-01T10:30:00+00:00"},
        {"2023-12-01T10:30:00.123Z", "2023-12-01T10:30:00.123000"},
        {"2023-12-01T10:30:00.000Z", "2023-12-01T10:30:00"},
        {"2023-12-01T10:30:00.1234567", "2023-12-01T10:30:00.123456"},
        {"2023-12-01T10:30:00,5", "2023-12-01T10:30:00.500000"},
        {"20231201T103000", "2023-12-01T10:30:00"},
        {"2023-12-01T10", "2023-12-01T10:00:00"},
        {"2023-W01-2T10:00:00", "2023-01-03T10:00:00"},
        {"2024-02-29T00:00:00", "2024-02-29T00:00:00"},
        {"2023-12-01", "2023-12-01T00:00:00"},
        {"2023-1-5", "2023-01-05T00:00:00"},
        {"2023-12-01Z", "2023-12-01T00:00:00"},
        {"2023-12-01 10:30:00", "None"},
        {"2023-12-01t10:30:00", "None"},
        {"2023/12/01", "None"},
        {"2023-02-29T00:00:00", "None"},
        {"2023-02-30", "None"},
        {"2023-12-01T10:30:60", "None"},
        {"2023-12-01T10:3000", "None"},
        {"2023-12-01T", "None"},
        {"2023-12-01T10:30:00+24:00", "None"},
        {" 2023-12-01", "None"},
        {"2023-12-01T10:30:00 ", "None"},
    };
    for (const auto &[text, expected] : rows) {
        SCOPED_TRACE(text);
        auto dt = dates::parse_hwpx_date(text);
        // The expected text uses "None" for no date, so one column serves both this check and the
        // `show` call below.
        EXPECT_EQ(dt ? common::datetime::isoformat(*dt) : "None", expected);
        Lines log;
        // The same text again as a modified-date entry, to prove that the package path applies the
        // same rules. Spaces at the ends survive in an XML attribute, so those rows stay refused
        // here too.
        EXPECT_EQ(show(dates::parse_hwpx_content_hpf(hpf(meta("modified-date", text)), log.sink())), expected);
    }
}

TEST(HwpxDate, PackageDocumentVariants) {
    struct Row {
        std::string name;
        std::string xml;
        std::string result;
        Strings lines;
    };
    const std::string none_found = "HWPX: 유효한 날짜 정보를 찾을 수 없음";
    // The first readable date in document order wins, whichever of the two names it has; an
    // unreadable one such as "어제" is passed over without a line. Names are case-sensitive, and
    // meta elements outside the OPF namespace do not count. Attributes with date-like names, such
    // as lastModifiedTime or createTime, can also supply a date, logged under a label of their
    // own. The log shows a space where the result has a T.
    const std::vector<Row> rows = {
        {"created before modified wins",
         hpf(meta("created-date", "2021-03-04") + meta("modified-date", "2023-12-01T10:30:00")),
         "2021-03-04T00:00:00",
         {"HWPX created-date 추출 성공: 2021-03-04 00:00:00"}},
        {"unreadable modified, then created",
         hpf(meta("modified-date", "어제") + meta("created-date", "2021-03-04")),
         "2021-03-04T00:00:00",
         {"HWPX created-date 추출 성공: 2021-03-04 00:00:00"}},
        {"modified only",
         hpf(meta("modified-date", "2023-12-01T10:30:00Z")),
         "2023-12-01T10:30:00",
         {"HWPX modified-date 추출 성공: 2023-12-01 10:30:00"}},
        {"OPF 2.0 namespace without the slash",
         hpf(meta("modified-date", "2023-12-01T10:30:00"), "http://www.idpf.org/2007/opf"),
         "2023-12-01T10:30:00",
         {"HWPX modified-date 추출 성공: 2023-12-01 10:30:00"}},
        {"empty and missing content",
         hpf(meta("modified-date", "") + "<opf:meta name=\"created-date\"/>"),
         "None",
         {none_found}},
        {"other letter case", hpf(meta("Modified-Date", "2023-12-01")), "None", {none_found}},
        {"content of another name is never read", hpf(meta("creator", "2023-12-01")), "None", {none_found}},
        {"date-like attribute",
         hpf("<opf:meta name=\"x\" lastModifiedTime=\"2023-12-01T10:30:00Z\"/>"),
         "2023-12-01T10:30:00",
         {"HWPX 대체 날짜 추출 성공: 2023-12-01 10:30:00"}},
        {"unreadable date attribute, then a readable one",
         hpf("<opf:meta Date=\"soon\" createTime=\"2022-05-06\"/>"),
         "2022-05-06T00:00:00",
         {"HWPX 대체 날짜 추출 성공: 2022-05-06 00:00:00"}},
        {"meta in no namespace",
         "<package><metadata><meta name=\"modified-date\" content=\"2023-12-01\"/></metadata></package>",
         "None",
         {none_found}},
        {"meta in another namespace",
         hpf("<x:meta xmlns:x=\"urn:other\" name=\"modified-date\" content=\"2023-12-01\"/>"),
         "None",
         {none_found}},
        {"root is never a candidate",
         "<opf:meta xmlns:opf=\"" + OPF + "\" name=\"modified-date\" content=\"2023-12-01\"/>",
         "None",
         {none_found}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Lines log;
        EXPECT_EQ(show(dates::parse_hwpx_content_hpf(row.xml, log.sink())), row.result);
        // The whole list is compared, so an extra line about a skipped entry would fail the row.
        EXPECT_EQ(log.lines, row.lines);
    }
}

TEST(HwpxDate, NotXmlIsAParseFailureAndNoEntityIsExpanded) {
    // Three ways to be malformed: no content, text without markup, and a root element that is not
    // closed.
    for (const std::string xml : {std::string(), std::string("not xml"), std::string("<opf:package>")}) {
        SCOPED_TRACE(xml);
        Lines log;
        EXPECT_FALSE(dates::parse_hwpx_content_hpf(xml, log.sink()));
        ASSERT_EQ(log.lines.size(), 1u);
        // rfind with position 0 can match at the very start alone, which makes it a prefix test.
        // The XML parser's own message follows the prefix and is left unchecked.
        EXPECT_EQ(log.lines[0].rfind("HWPX XML 파싱 실패: ", 0), 0u) << log.lines[0];
    }
    Lines log;
    // Expanded, the entity would give a readable date and the call would return it; no result
    // shows that its text was not used.
    const std::string xml = "<!DOCTYPE p [<!ENTITY e \"2023-12-01\">]><opf:package xmlns:opf=\"" + OPF +
                            "\"><opf:meta name=\"modified-date\" content=\"&e;\"/></opf:package>";
    EXPECT_FALSE(dates::parse_hwpx_content_hpf(xml, log.sink()));
}

// Gives each test a fresh folder, so the short file names used below cannot collide between tests.
class HwpFiles : public ::testing::Test {
  protected:
    void SetUp() override { dir = fx::temp_dir(); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
};

TEST_F(HwpFiles, HwpxPackages) {
    const std::string good = dir + "/a.hwpx";
    fx::write_zip(good, {{"mimetype", "application/hwp+zip"},
                         {"Contents/content.hpf", hpf(meta("modified-date", "2023-12-01T10:30:00"))}});
    // The capitals in .HWPX are no obstacle, since `extract_hwpx_metadata` is called directly.
    // What fails is the entry name, whose folder is in lower case.
    const std::string lower = dir + "/b.HWPX";
    fx::write_zip(lower, {{"contents/content.hpf", hpf(meta("modified-date", "2023-12-01"))}});
    // A leading slash also makes a different entry name; it is not stripped before the comparison.
    const std::string slash = dir + "/c.hwpx";
    fx::write_zip(slash, {{"/Contents/content.hpf", hpf(meta("modified-date", "2023-12-01"))}});
    // The entry exists but has no bytes, so the failure comes from the XML parser and not from the
    // entry lookup.
    const std::string empty = dir + "/d.hwpx";
    fx::write_zip(empty, {{"Contents/content.hpf", ""}});
    const std::string text = dir + "/e.hwpx";
    fx::write_file(text, "plain text");

    struct Row {
        std::string path;
        std::string result;
        std::string first_line;
    };
    // The log prefixes tell three stages apart: the package could not be opened, the entry was not
    // found, or its XML could not be parsed. Plain text, a missing path and a folder all stop at
    // the first stage.
    const std::vector<Row> rows = {
        {good, "2023-12-01T10:30:00", "HWPX modified-date 추출 성공: 2023-12-01 10:30:00"},
        {lower, "None", "HWPX: Contents/content.hpf 파일을 찾을 수 없음"},
        {slash, "None", "HWPX: Contents/content.hpf 파일을 찾을 수 없음"},
        {empty, "None", "HWPX XML 파싱 실패: "},
        {text, "None", "HWPX 파일 처리 실패: "},
        {dir + "/missing.hwpx", "None", "HWPX 파일 처리 실패: "},
        {dir, "None", "HWPX 파일 처리 실패: "},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        Lines log;
        EXPECT_EQ(show(dates::extract_hwpx_metadata(row.path, log.sink())), row.result);
        // One line per call, on success and failure alike; the check also guards the lines[0]
        // access below.
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].rfind(row.first_line, 0), 0u) << log.lines[0];
    }
}

TEST_F(HwpFiles, DispatchByExtensionAlone) {
    const std::string package = dir + "/pkg.hwpx";
    fx::write_zip(package, {{"Contents/content.hpf", hpf(meta("modified-date", "2023-12-01T10:30:00"))}});
    std::filesystem::copy_file(package, dir + "/pkg.HwPx");
    std::filesystem::copy_file(package, dir + "/pkg.hwpx.hwp");  // a ZIP named .hwp: the compound-file reader
    const std::string no_reader = "HWP/HWPX 메타데이터에서 날짜 정보를 찾을 수 없음";
    struct Row {
        std::string path;
        std::string result;
        Strings lines;
    };
    // Most of these paths do not exist. The rows without a usable extension still get the "no
    // date" line and no open error, because the name is judged first. "..hwp" has leading dots but
    // no extension, a dot in a folder name does not count, and the space in ".hwp " makes it a
    // different extension. The ZIP named .hwp yields no date and no line.
    const std::vector<Row> rows = {
        {dir + "/pkg.HwPx", "2023-12-01T10:30:00", {"HWPX modified-date 추출 성공: 2023-12-01 10:30:00"}},
        {dir + "/pkg.hwpx.hwp", "None", {}},
        {dir + "/pkg", "None", {no_reader}},
        {dir + "/folder.hwp/file", "None", {no_reader}},
        {dir + "/..hwp", "None", {no_reader}},
        {dir + "/pkg.hwp ", "None", {no_reader}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        Lines log;
        EXPECT_EQ(show(dates::extract_hwp_modification_date(row.path, log.sink())), row.result);
        EXPECT_EQ(log.lines, row.lines);
    }
}

namespace {

// A summary stream of `size` bytes with the two FILETIME fields set.
std::string summary(size_t size, uint64_t created, uint64_t saved) {
    // The filler is nonzero, so bytes outside the two fields do not look like an unset time.
    std::string s(size, '\x11');
    // Writes both values lowest byte first, creation at bytes 32 to 39 and last save at 48 to 55.
    // The bounds checks let a stream shorter than the fields be built without writing past its
    // end.
    for (size_t k = 0; k < 8; ++k) {
        if (32 + k < size) s[32 + k] = static_cast<char>((created >> (8 * k)) & 0xFF);
        if (48 + k < size) s[48 + k] = static_cast<char>((saved >> (8 * k)) & 0xFF);
    }
    return s;
}

// The FILETIME of `unix_seconds` after the epoch.
uint64_t filetime(int64_t unix_seconds) { return static_cast<uint64_t>(unix_seconds + 11644473600) * 10000000; }

}  // namespace

TEST(HwpSummary, FieldsThresholdAndLength) {
    // Results are in local time, so the zone is fixed to make the expected texts hold on any
    // machine.
    ZoneScope utc("UTC");
    const uint64_t threshold = 122756256000000000ULL;  // 1990-01-01 00:00:00 UTC, refused
    // Ticks of 100 nanoseconds since 1601: (1700000000 + 11644473600) * 10000000 =
    // 133444736000000000.
    const uint64_t valid = filetime(1700000000);       // 2023-11-14 22:13:20 UTC
    const std::string none_found = "HWP: 유효한 날짜 정보를 찾을 수 없음";
    struct Row {
        std::string name;
        std::string data;
        std::string result;
        std::string line;
    };
    // A usable last save wins over creation; a zero or refused one gives way to it. Both fields
    // fit in 56 bytes, yet 56 and 71 bytes are refused and 72 accepted, so the length itself is
    // tested. The threshold works in whole seconds: 9999999 ticks past it still fall in the
    // refused second, and 10000000 reach the next one. The fraction of an accepted time is cut,
    // not rounded.
    const std::vector<Row> rows = {
        {"last save", summary(72, filetime(1000000000), valid), "2023-11-14T22:13:20",
         "HWP 마지막 저장 시간 추출 성공: 2023-11-14 22:13:20"},
        {"71 bytes", summary(71, filetime(1000000000), valid), "None", none_found},
        {"56 bytes", summary(56, filetime(1000000000), valid), "None", none_found},
        {"save zero, creation", summary(72, valid, 0), "2023-11-14T22:13:20",
         "HWP 생성 시간 추출 성공: 2023-11-14 22:13:20"},
        {"save at the threshold", summary(72, valid, threshold + 9999999), "2023-11-14T22:13:20",
         "HWP 생성 시간 추출 성공: 2023-11-14 22:13:20"},
        {"save one second past", summary(72, valid, threshold + 10000000), "1990-01-01T00:00:01",
         "HWP 마지막 저장 시간 추출 성공: 1990-01-01 00:00:01"},
        {"both refused", summary(72, threshold, 0), "None", none_found},
        {"fraction dropped", summary(72, 0, valid + 9999999), "2023-11-14T22:13:20",
         "HWP 마지막 저장 시간 추출 성공: 2023-11-14 22:13:20"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Lines log;
        EXPECT_EQ(show(dates::hwp_summary_date(row.data, log.sink())), row.result);
        // Exactly one line per row, so falling back from last save to creation leaves no trace of
        // its own in the log.
        EXPECT_EQ(log.lines, Strings{row.line});
    }
    // Past the year 9999 is an error of the reader, never a wrapped date.
    Lines log;
    // UINT64_MAX ticks lie more than 58000 years after 1601. The valid creation time does not
    // rescue the call: an overflowing last save throws and is not treated as unset.
    EXPECT_THROW(dates::hwp_summary_date(summary(72, valid, UINT64_MAX), log.sink()), common::ValueError);
}

TEST(HwpSummary, LocalTimeAroundTheThreshold) {
    // The first accepted second. The limit applies to the moment and not to the local date, so New
    // York gets a result that falls in 1989.
    const uint64_t first = 122756256000000000ULL + 10000000;
    const std::vector<std::pair<const char *, std::string>> zones = {
        {"UTC", "1990-01-01T00:00:01"},
        {"Asia/Seoul", "1990-01-01T09:00:01"},
        {"America/New_York", "1989-12-31T19:00:01"},
    };
    for (const auto &[tz, expected] : zones) {
        SCOPED_TRACE(tz);
        // Built anew in each round, so TZ is restored before the next zone is set.
        ZoneScope zone(tz);
        Lines log;
        EXPECT_EQ(show(dates::hwp_summary_date(summary(72, 0, first), log.sink())), expected);
    }
}

TEST_F(HwpFiles, HwpFilesThatAreNotCompoundFilesGiveNoLine) {
    const std::string zip = dir + "/a.hwp";
    fx::write_zip(zip, {{"x", "y"}});
    const std::string empty = dir + "/b.hwp";
    fx::write_file(empty, "");
    // A ZIP, an empty file, a missing path and a folder are treated alike: no date and no log
    // line, unlike the HWPX reader, which logs a failure for such input.
    for (const std::string &path : {zip, empty, dir + "/missing.hwp", dir}) {
        SCOPED_TRACE(path);
        Lines log;
        EXPECT_FALSE(dates::extract_hwp_metadata(path, log.sink()));
        EXPECT_TRUE(log.lines.empty());
    }
    // The signature alone, then damage: the reader's failure line.
    const std::string damaged = dir + "/c.hwp";
    // The eight signature bytes get the file past the check that silently turned the others away,
    // so the damage is found later and logged. The zeros come from the count constructor, because
    // a literal passed as a C string would end at its first zero.
    fx::write_file(damaged, std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0'));
    Lines log;
    EXPECT_FALSE(dates::extract_hwp_metadata(damaged, log.sink()));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].rfind("HWP 파일 처리 실패: ", 0), 0u) << log.lines[0];
}
