/*
 * Checks how a document's modification date is chosen: a reader picked by file extension answers
 * first, a missing or empty answer gives way to the file's own time in UTC, and failures end in a
 * fallback. The whole suite runs once per time zone, because log lines show local time while
 * file-time results are in UTC. The fixture sets TZ and makes a temporary folder before a test,
 * then undoes both. Stub readers note their calls in `asked` and `resolve` gathers log lines in
 * `lines`; both grow during a test, so they are cleared between calls whose records are compared.
 */
#include "plugins/rag/docmill/dates/document_date.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.hpp"

namespace dates = docmill::dates;
namespace fx = date_fixtures;

namespace {

// 2024-03-15 00:30:05 UTC.
constexpr time_t MTIME = 1710462605;

struct Zone {
    const char *tz;
    const char *local;  // MTIME as local wall-clock time
};
// Los Angeles is seven hours behind UTC in mid-March, so its local date is the 14th while UTC has
// the 15th. Mixing up local time and UTC would therefore show in the day as well as the hour.
const Zone ZONES[] = {
    {"Asia/Seoul", "2024-03-15 09:30:05"},
    {"UTC", "2024-03-15 00:30:05"},
    {"America/Los_Angeles", "2024-03-14 17:30:05"},
};

class DocumentDate : public ::testing::TestWithParam<Zone> {
  protected:
    void SetUp() override {
        dir = fx::temp_dir();
        const char *tz = std::getenv("TZ");
        had_tz_ = tz != nullptr;
        // Copied before setenv, which may invalidate the pointer that getenv returned.
        if (had_tz_) saved_tz_ = tz;
        setenv("TZ", GetParam().tz, 1);
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        // An unset TZ means the system's default zone, while an empty one means UTC, so the two
        // must be restored differently.
        if (had_tz_)
            setenv("TZ", saved_tz_.c_str(), 1);
        else
            unsetenv("TZ");
    }

    // The time is set after the write, since writing would move it to now. `nanos` is the part
    // below one second: 250000000 gives .250000 in the results.
    std::string file(const std::string &name, long nanos = 0) {
        std::string path = dir + "/" + name;
        fx::write_file(path, "x");
        fx::set_mtime(path, MTIME, nanos);
        return path;
    }

    // Readers that record which one was asked and answer `answer`.
    dates::DateReaders recording(std::optional<std::string> answer = std::nullopt) {
        // The lambdas keep `this`, so the readers must not outlive the fixture. With the default
        // `answer` they report no date, which sends the caller on to the file time.
        dates::DateReaders r;
        r.pdf = [this, answer](const std::string &) {
            asked.push_back("pdf");
            return answer;
        };
        r.hwp = [this, answer](const std::string &) {
            asked.push_back("hwp");
            return answer;
        };
        r.office = [this, answer](const std::string &) {
            asked.push_back("office");
            return answer;
        };
        return r;
    }

    std::string resolve(const std::string &path, const dates::DateReaders &readers) {
        return dates::get_original_modification_date(path, readers,
                                                     [this](const std::string &s) { lines.push_back(s); });
    }

    std::string local() const { return GetParam().local; }

    std::string dir;
    std::vector<std::string> asked, lines;

  private:
    std::string saved_tz_;
    bool had_tz_ = false;
};

TEST_P(DocumentDate, FileTimeInUtcWithItsFraction) {
    // The fraction appears as six digits when there is one and is left out entirely for a whole
    // second, as the second file shows.
    EXPECT_EQ(resolve(file("a.docx", 250000000), recording()), "2024-03-15T00:30:05.250000+00:00");
    EXPECT_EQ(lines, std::vector<std::string>{".docx 파일: 파일 시스템 수정 시간 사용 " + local() + ".250000"});
    lines.clear();
    EXPECT_EQ(resolve(file("b.docx"), recording()), "2024-03-15T00:30:05+00:00");
    EXPECT_EQ(lines, std::vector<std::string>{".docx 파일: 파일 시스템 수정 시간 사용 " + local()});
}

TEST_P(DocumentDate, PdfRowShowsLocalAndUtc) {
    EXPECT_EQ(resolve(file("a.pdf"), recording()), "2024-03-15T00:30:05+00:00");
    // The PDF line differs from that of the other types: it adds the UTC time, written with a
    // space where the result has a T.
    EXPECT_EQ(lines, std::vector<std::string>{"PDF 파일: 파일 시스템 수정 시간 사용 " + local() +
                                              " -> UTC: 2024-03-15 00:30:05+00:00"});
}

TEST_P(DocumentDate, ReaderChosenByExtension) {
    struct Case {
        const char *name;
        const char *reader;  // nullptr: none asked
        const char *ext;     // as the file-time line shows it
    };
    // Extensions match in any letter case and are logged in lower case. Leading dots do not start
    // an extension, so "...pdf" and ".pdf" have none, while "l." has the bare dot. Old Office
    // types such as .doc have no reader. The PDF row has no `ext` because its line has another
    // form, checked in the test above.
    const Case cases[] = {
        {"a.PDF", "pdf", nullptr},     {"b.Docx", "office", ".docx"}, {"c.pptx", "office", ".pptx"},
        {"d.XLSX", "office", ".xlsx"}, {"e.hwp", "hwp", ".hwp"},      {"f.hwpx", "hwp", ".hwpx"},
        {"g.doc", nullptr, ".doc"},    {"h.ppt", nullptr, ".ppt"},    {"i.xls", nullptr, ".xls"},
        {"j.txt", nullptr, ".txt"},    {"noext", nullptr, ""},        {"...pdf", nullptr, ""},
        {".pdf", nullptr, ""},         {"k.tar.gz", nullptr, ".gz"},  {"l.", nullptr, "."},
    };
    for (const auto &c : cases) {
        asked.clear();
        lines.clear();
        EXPECT_EQ(resolve(file(c.name), recording()), "2024-03-15T00:30:05+00:00") << c.name;
        // Comparing the whole list also catches a second reader being asked after the first gave
        // no date.
        EXPECT_EQ(asked, c.reader ? std::vector<std::string>{c.reader} : std::vector<std::string>{}) << c.name;
        if (c.ext) {
            EXPECT_EQ(lines,
                      std::vector<std::string>{std::string(c.ext) + " 파일: 파일 시스템 수정 시간 사용 " + local()})
                << c.name;
        }
    }
    // a dot in a folder name is no extension
    std::filesystem::create_directory(dir + "/x.pdf");
    asked.clear();
    fx::write_file(dir + "/x.pdf/plain", "x");
    resolve(dir + "/x.pdf/plain", recording());
    EXPECT_TRUE(asked.empty());
}

TEST_P(DocumentDate, ReaderAnswerTakenUnchanged) {
    // The answer has no offset and gets none, nor is it shifted to UTC; the +09:00 answer below
    // likewise keeps its offset.
    EXPECT_EQ(resolve(file("a.pdf"), recording("2024-03-15T09:30:05")), "2024-03-15T09:30:05");
    EXPECT_EQ(lines, std::vector<std::string>{"PDF 파일: 문서 메타데이터 수정 시간 사용 2024-03-15T09:30:05"});
    lines.clear();
    EXPECT_EQ(resolve(file("b.Docx"), recording("2024-03-05T17:15:30+09:00")), "2024-03-05T17:15:30+09:00");
    EXPECT_EQ(lines, std::vector<std::string>{".docx 파일: 문서 메타데이터 수정 시간 사용 2024-03-05T17:15:30+09:00"});
    lines.clear();
    // empty text is no answer
    EXPECT_EQ(resolve(file("c.xlsx"), recording("")), "2024-03-15T00:30:05+00:00");
}

TEST_P(DocumentDate, MissingFileGivesLocalTimeWithoutOffset) {
    // The result depends on the clock, so its shape is checked instead. regex_match must cover the
    // whole text, so a trailing offset would fail; the fraction is optional because a whole second
    // prints without one.
    const std::regex local_iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)");
    for (const char *name : {"gone.txt", "gone.pdf"}) {
        lines.clear();
        std::string got = resolve(dir + "/" + name, recording());
        EXPECT_TRUE(std::regex_match(got, local_iso)) << got;
        EXPECT_TRUE(lines.empty()) << name;  // a real PDF reader's own failure line is its own
    }
    // and with the real readers: the PDF reader's line is the only one
    lines.clear();
    const dates::LogLine sink = [this](const std::string &s) { lines.push_back(s); };
    dates::get_original_modification_date(dir + "/gone.pdf", dates::default_date_readers(sink), sink);
    // ASSERT stops the test here on a wrong count, before lines[0] could read past the end.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("PDF 메타데이터 추출 실패: ")) << lines[0];
}

TEST_P(DocumentDate, RealReadersFallBackToTheFileTime) {
    const dates::LogLine sink = [this](const std::string &s) { lines.push_back(s); };
    const dates::DateReaders real = dates::default_date_readers(sink);
    // an HWP file: no reader of that family yet, so the file time
    EXPECT_EQ(dates::get_original_modification_date(file("report.hwp"), real, sink), "2024-03-15T00:30:05+00:00");
    EXPECT_EQ(lines, std::vector<std::string>{".hwp 파일: 파일 시스템 수정 시간 사용 " + local()});
    // a folder named like a PDF: the reader fails, the folder's own time answers
    std::string folder = dir + "/folder.pdf";
    std::filesystem::create_directory(folder);
    // Set after the folder is created and left empty, since adding an entry to it would change its
    // time.
    fx::set_mtime(folder, MTIME, 0);
    lines.clear();
    EXPECT_EQ(dates::get_original_modification_date(folder, real, sink), "2024-03-15T00:30:05+00:00");
    // Two lines: the reader's own failure, then the ordinary file-time line. A reader that reports
    // failure by giving no date does not lead to the "Fallback:" line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("PDF 메타데이터 추출 실패: "));
    // a DOCX whose package holds a date
    std::string docx = dir + "/dated.docx";
    fx::write_zip(docx, {{"docProps/core.xml", fx::core_xml("2024-03-05T08:15:30Z", "")}});
    lines.clear();
    // The Z of the stored date is dropped without a conversion, so the answer carries no offset.
    EXPECT_EQ(dates::get_original_modification_date(docx, real, sink), "2024-03-05T08:15:30");
}

TEST_P(DocumentDate, FailingReaderThenFallbackLine) {
    dates::DateReaders failing = recording();
    // Throwing differs from giving no date: the exception's text is logged with the path, and the
    // file time is then announced by the "Fallback:" line.
    failing.pdf = [](const std::string &) -> std::optional<std::string> { throw std::runtime_error("reader missing"); };
    std::string path = file("a.pdf");
    EXPECT_EQ(resolve(path, failing), "2024-03-15T00:30:05+00:00");
    EXPECT_EQ(lines, (std::vector<std::string>{"원본 수정 시간 추출 실패 (" + path + "): reader missing",
                                               "Fallback: 파일 시스템 수정 시간 사용 " + local()}));
    // the file gone after the reader ran: the current local time, no further line
    dates::DateReaders removing = recording();
    // Deleting the file before throwing makes the fallback fail as well, because there is no file
    // time left to read.
    removing.pdf = [path](const std::string &) -> std::optional<std::string> {
        std::filesystem::remove(path);
        throw std::runtime_error("reader missing");
    };
    lines.clear();
    std::string got = resolve(path, removing);
    // A file time would end in +00:00 even in the UTC zone, so the missing offset tells the
    // current local time apart in all three zones.
    EXPECT_FALSE(got.ends_with("+00:00")) << got;
    EXPECT_EQ(lines.size(), 1u);
}

TEST_P(DocumentDate, FileTimeOutsideTheCalendarIsAFailureNotAWrappedYear) {
    // Most disk file systems clamp such a time (to 2446 on ext4); tmpfs keeps it.
    std::string shm_dir = "/dev/shm/dates-" + std::to_string(getpid());
    std::filesystem::create_directories(shm_dir);
    std::string path = shm_dir + "/far.txt";
    fx::write_file(path, "x");
    struct stat st {};
    bool kept = false;
    try {
        fx::set_mtime(path, 1700000000000LL, 0);  // year 55840
        // The time is read back because a file system may clamp it silently and still report
        // success.
        kept = ::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec == 1700000000000LL;
    } catch (const std::runtime_error &) {
        kept = false;  // refused outright: no place for this test either
    }
    // A destructor does the removal because GTEST_SKIP and a failed ASSERT both return from the
    // middle of the test.
    struct Cleanup {
        std::string dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{shm_dir};
    if (!kept) GTEST_SKIP() << "no file system here keeps a modification time in year 55840";
    std::string got = resolve(path, recording());
    EXPECT_FALSE(got.ends_with("+00:00")) << got;  // the current local time
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "원본 수정 시간 추출 실패 (" + path + "): year 55840 is out of range");
}

// Test names may not contain a slash, so "Asia/Seoul" becomes "Asia_Seoul".
INSTANTIATE_TEST_SUITE_P(Zones, DocumentDate, ::testing::ValuesIn(ZONES), [](const auto &info) {
    std::string n = info.param.tz;
    for (char &c : n)
        if (c == '/') c = '_';
    return n;
});

}  // namespace
