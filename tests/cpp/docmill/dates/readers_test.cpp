/*
 * Runs the PDF and Office date readers over tables of inputs and compares the value and the log
 * text they give. The plain tests hand text straight to the parsers; the fixture tests write files
 * into a temporary directory and call the extractors on their paths, so file access and container
 * parsing are covered too. A found date is compared as ISO text and a missing one as "None". Each
 * logged case gets its own Lines recorder, whose sink is passed to the reader, so its lines cannot
 * mix with those of another case.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "plugins/rag/docmill/dates/office_date.hpp"
#include "plugins/rag/docmill/dates/pdf_date.hpp"

namespace dates = docmill::dates;
namespace fx = date_fixtures;

namespace {

using fx::Lines;
using fx::show;

// GoogleTest builds a new fixture object for each test, so tests do not share a directory. The
// cases inside one test do share it, which is why their file names have to differ.
class DateReaders : public ::testing::Test {
  protected:
    void SetUp() override { dir = fx::temp_dir(); }
    // The removal is recursive because the directory still holds the test's files, and in one test
    // a subdirectory. TearDown also runs after a failed assertion.
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
};

// The accepted form is a capital "D:" followed by at least fourteen digits, and the rest is
// ignored. An offset is therefore dropped, not applied: +09'00', -05'00' and Z all leave 09:30:05
// as it stands. The fields must also form a real date, so 29 February passes in 2024 and fails in
// 2023, and year 0000 is refused while 0001 is accepted.
TEST(PdfDate, ParseTable) {
    const std::pair<std::string, const char *> cases[] = {
        {"D:20240315093005+09'00'", "2024-03-15T09:30:05"},
        {"D:20240315093005-05'00'", "2024-03-15T09:30:05"},
        {"D:20240315093005Z", "2024-03-15T09:30:05"},
        {"D:20240315093005", "2024-03-15T09:30:05"},
        {"D:2024031509300599", "2024-03-15T09:30:05"},  // digits after the fourteenth are not read
        {"D:20240229000000", "2024-02-29T00:00:00"},
        {"D:00010101000000", "0001-01-01T00:00:00"},
        {"D:\uff12\uff10\uff12\uff14\uff10\uff13\uff11\uff15\uff10\uff19\uff13\uff10\uff10\uff15",
         "2024-03-15T09:30:05"},
        {"D:2024", nullptr},
        {"D:202403150930", nullptr},
        {"20240315093005", nullptr},
        {"d:20240315093005", nullptr},
        {" D:20240315093005", nullptr},
        {"D:20241315093005", nullptr},
        {"D:20240300093005", nullptr},
        {"D:20240230093005", nullptr},
        {"D:20230229093005", nullptr},
        {"D:20240315243005", nullptr},
        {"D:20240315096005", nullptr},
        {"D:20240315093060", nullptr},
        {"D:00000315093005", nullptr},
        {"D:2024+315093005", nullptr},
        {"", nullptr},
    };
    // The null pointer has to become "None" before the comparison, because comparing a string with
    // a null character pointer is undefined.
    for (const auto &[text, want] : cases) EXPECT_EQ(show(dates::parse_pdf_date(text)), want ? want : "None") << text;
}

// ModDate is tried first, and CreationDate decides only when ModDate gives no date. The log line
// names the entry that won; a rejected ModDate leaves no line of its own, and when both fail there
// is a single not-found line.
TEST_F(DateReaders, PdfEntries) {
    // Full-width digits do not fit the one-byte characters of a parenthesised PDF string, so this
    // value is kept as UTF-16 and goes through utf16_hex. It must give the same date as the plain
    // ASCII row.
    const std::u16string full_width =
        u"D:\uff12\uff10\uff12\uff14\uff10\uff13\uff11\uff15\uff10\uff19\uff13\uff10\uff10\uff15+09'00'";
    // One document: its info entries in PDF string notation, the ISO date wanted (null for none)
    // and the complete log expected.
    struct Case {
        std::vector<std::pair<std::string, std::string>> info;
        const char *want;
        const char *line;
    };
    const Case cases[] = {
        {{{"ModDate", "(D:20240315093005+09'00')"}, {"CreationDate", "(D:20190101000000)"}},
         "2024-03-15T09:30:05",
         "PDF modDate 추출 성공: 2024-03-15T09:30:05"},
        {{{"ModDate", "(D:20240315093005-05'00')"}},
         "2024-03-15T09:30:05",
         "PDF modDate 추출 성공: 2024-03-15T09:30:05"},
        {{{"ModDate", fx::utf16_hex(full_width)}}, "2024-03-15T09:30:05", "PDF modDate 추출 성공: 2024-03-15T09:30:05"},
        // a short form, a missing prefix or a blank before it hands over to CreationDate
        {{{"ModDate", "(D:2024)"}, {"CreationDate", "(D:20190101000000)"}},
         "2019-01-01T00:00:00",
         "PDF creationDate 추출 성공: 2019-01-01T00:00:00"},
        {{{"ModDate", "(20240315093005)"}, {"CreationDate", "(D:20190101000000Z)"}},
         "2019-01-01T00:00:00",
         "PDF creationDate 추출 성공: 2019-01-01T00:00:00"},
        {{{"ModDate", "( D:20240315093005)"}, {"CreationDate", "(D:20190101000000)"}},
         "2019-01-01T00:00:00",
         "PDF creationDate 추출 성공: 2019-01-01T00:00:00"},
        {{{"CreationDate", "(D:20190101000000)"}},
         "2019-01-01T00:00:00",
         "PDF creationDate 추출 성공: 2019-01-01T00:00:00"},
        {{{"ModDate", "(D:20230229000000)"}, {"CreationDate", "(D:2019)"}},
         nullptr,
         "PDF 메타데이터에서 날짜 정보를 찾을 수 없음"},
        {{{"Title", "(no dates)"}}, nullptr, "PDF 메타데이터에서 날짜 정보를 찾을 수 없음"},
        {{}, nullptr, "PDF 메타데이터에서 날짜 정보를 찾을 수 없음"},
    };
    // The ten rows share one directory, so the counter gives them the names doc0.pdf to doc9.pdf.
    int n = 0;
    for (const auto &c : cases) {
        std::string path = dir + "/doc" + std::to_string(n++) + ".pdf";
        fx::write_file(path, fx::pdf_bytes(c.info));
        Lines log;
        EXPECT_EQ(show(dates::extract_pdf_modification_date(path, log.sink())), c.want ? c.want : "None") << path;
        // Comparing the whole vector checks the number of lines as well as the text, so an extra
        // line fails the row too.
        EXPECT_EQ(log.lines, std::vector<std::string>{c.line}) << path;
    }
}

// A file that cannot be read must end in an empty optional and one log line. An exception leaving
// the reader would fail the test. The three cases fail at different points: no such path, a path
// that is a directory, and a readable file whose content is not a PDF.
TEST_F(DateReaders, PdfFailuresAreOneLineAndNoValue) {
    fx::write_file(dir + "/not.pdf", "plain text, not a PDF");
    // The name ends in .pdf, yet opening it must report errno 21, so this failure is told apart
    // from the missing file's errno 2.
    std::filesystem::create_directory(dir + "/folder.pdf");
    const std::pair<std::string, std::string> cases[] = {
        {dir + "/missing.pdf",
         "PDF 메타데이터 추출 실패: [Errno 2] No such file or directory: '" + dir + "/missing.pdf'"},
        {dir + "/folder.pdf", "PDF 메타데이터 추출 실패: [Errno 21] Is a directory: '" + dir + "/folder.pdf'"},
        {dir + "/not.pdf", "PDF 메타데이터 추출 실패: cannot open '" + dir + "/not.pdf' as a PDF document"},
    };
    for (const auto &[path, line] : cases) {
        Lines log;
        EXPECT_EQ(dates::extract_pdf_modification_date(path, log.sink()), std::nullopt) << path;
        EXPECT_EQ(log.lines, std::vector<std::string>{line});
    }
}

// Modified is tried first, then created, then another element with "date" in its name. Elements
// are matched by namespace URI, whatever prefix they carry. A trailing Z is dropped from the
// result while a numeric offset is kept. Fractions come out with six digits: .25 becomes .250000,
// .1234567 is cut to .123456 and not rounded up to .123457, and .000 vanishes.
TEST(OfficeDate, CorePropertiesTable) {
    // Empty elements and unreadable text end in the same line, so a rejected value is not reported
    // separately.
    const std::string no_date = "Office 메타데이터에서 유효한 날짜를 찾을 수 없음";
    struct Case {
        std::string xml;
        const char *want;
        // The log writes a blank between date and time where the returned value's ISO text has a
        // T, so the two expectations are spelled out separately.
        std::string line;
    };
    const Case cases[] = {
        {fx::core_xml("2024-03-05T08:15:30Z", "2023-01-02T03:04:05Z"), "2024-03-05T08:15:30",
         "Office modified 추출 성공: 2024-03-05 08:15:30"},
        {fx::core_xml("2024-03-05T17:15:30+09:00", ""), "2024-03-05T17:15:30+09:00",
         "Office modified 추출 성공: 2024-03-05 17:15:30+09:00"},
        {fx::core_xml("2024-03-05T17:15:30.25+09:00", ""), "2024-03-05T17:15:30.250000+09:00",
         "Office modified 추출 성공: 2024-03-05 17:15:30.250000+09:00"},
        {fx::core_xml("2024-03-05T08:15:30.1234567Z", ""), "2024-03-05T08:15:30.123456",
         "Office modified 추출 성공: 2024-03-05 08:15:30.123456"},
        {fx::core_xml("2024-03-05T08:15:30.000Z", ""), "2024-03-05T08:15:30",
         "Office modified 추출 성공: 2024-03-05 08:15:30"},
        // modified unusable: created decides
        {fx::core_xml("2024-03-05", "2023-01-02T03:04:05Z"), "2023-01-02T03:04:05",
         "Office created 추출 성공: 2023-01-02 03:04:05"},
        {fx::core_xml(" 2024-03-05T08:15:30Z", "2023-01-02T03:04:05Z"), "2023-01-02T03:04:05",
         "Office created 추출 성공: 2023-01-02 03:04:05"},
        {fx::core_xml("2024-02-30T10:00:00Z", "2023-01-02T03:04:05Z"), "2023-01-02T03:04:05",
         "Office created 추출 성공: 2023-01-02 03:04:05"},
        {fx::core_xml("2024-03-05t08:15:30", "2023-01-02T03:04:05Z"), "2023-01-02T03:04:05",
         "Office created 추출 성공: 2023-01-02 03:04:05"},
        {fx::core_xml("2024-03-05T08:15:30z", "2023-01-02T03:04:05Z"), "2023-01-02T03:04:05",
         "Office created 추출 성공: 2023-01-02 03:04:05"},
        {fx::core_xml("", "2023-01-02T03:04:05Z"), "2023-01-02T03:04:05",
         "Office created 추출 성공: 2023-01-02 03:04:05"},
        {fx::core_xml("", ""), nullptr, no_date},
        {fx::core_xml("bad", "worse"), nullptr, no_date},
        // a producer's own element named for a date, in any letter case
        {fx::core_xml("", "", "<x:ReviewDATE xmlns:x=\"urn:extra\">2022-07-01T09:00:00Z</x:ReviewDATE>"),
         "2022-07-01T09:00:00", "Office 대체 날짜 추출 성공: 2022-07-01 09:00:00"},
        // the same namespace under another prefix, and as the default namespace
        {"<p:coreProperties xmlns:p=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
         "xmlns:t=\"http://purl.org/dc/terms/\"><t:modified>2024-03-05T08:15:30Z</t:modified></p:coreProperties>",
         "2024-03-05T08:15:30", "Office modified 추출 성공: 2024-03-05 08:15:30"},
        {"<coreProperties><modified "
         "xmlns=\"http://purl.org/dc/terms/\">2024-03-05T08:15:30Z</modified></coreProperties>",
         "2024-03-05T08:15:30", "Office modified 추출 성공: 2024-03-05 08:15:30"},
        // a "dcterms" prefix bound to another URI is not the modified date
        {"<r xmlns:dcterms=\"urn:not-terms\" "
         "xmlns:d=\"http://purl.org/dc/terms/\"><dcterms:modified>2020-01-01T00:00:00"
         "</dcterms:modified><d:created>2021-01-01T00:00:00</d:created></r>",
         "2021-01-01T00:00:00", "Office created 추출 성공: 2021-01-01 00:00:00"},
        // the root itself is never a candidate; text split by a comment is one text
        {"<modified xmlns=\"http://purl.org/dc/terms/\">2024-03-05T08:15:30Z<created>2020-01-01T<!-- c "
         "-->00:00:00</created></modified>",
         "2020-01-01T00:00:00", "Office created 추출 성공: 2020-01-01 00:00:00"},
    };
    for (const auto &c : cases) {
        Lines log;
        EXPECT_EQ(show(dates::parse_office_core_properties(c.xml, log.sink())), c.want ? c.want : "None") << c.xml;
        EXPECT_EQ(log.lines, std::vector<std::string>{c.line}) << c.xml;
    }
}

// Text that cannot be parsed as XML takes a different path from XML without a date: it logs the
// parse-failure prefix instead of the not-found line. The inputs are an empty document, an
// unclosed root and a prefix without a declaration.
TEST(OfficeDate, XmlThatIsNotWellFormedOrExpandsEntities) {
    const std::string cases[] = {
        "", "<cp:coreProperties>",
        "<a:b>2024-03-05T08:15:30</a:b>",  // unbound prefix
    };
    for (const auto &xml : cases) {
        Lines log;
        EXPECT_EQ(dates::parse_office_core_properties(xml, log.sink()), std::nullopt) << xml;
        // This must stop the test on a mismatch, because the next check indexes the first line and
        // the vector could be empty.
        ASSERT_EQ(log.lines.size(), 1u) << xml;
        // Only the start is compared, so the error detail that follows the prefix may vary.
        EXPECT_TRUE(log.lines[0].starts_with("Office XML 파싱 실패: ")) << log.lines[0];
    }
    // An entity declared in a DOCTYPE is never expanded into a date.
    Lines log;
    // The entity holds a valid date inside a properly bound modified element, so a parser that
    // expanded it would return 2024-03-05T08:15:30. An empty result therefore shows that it was
    // not expanded. The log is left unchecked here, so the test does not fix which message goes
    // with it.
    std::string xml =
        "<!DOCTYPE r [<!ENTITY d \"2024-03-05T08:15:30\">]><r xmlns:t=\"http://purl.org/dc/terms/\"><t:modified>&d;"
        "</t:modified></r>";
    EXPECT_EQ(dates::parse_office_core_properties(xml, log.sink()), std::nullopt);
}

// Both the file name and the member name decide. The extension matches in any letter case, but
// docProps/core.xml must match exactly, so docprops/core.xml counts as absent. A .zip with the
// right member still gives no date. The not-found line starts with the extension; the name ".docx"
// has none, so its line starts with a blank.
TEST_F(DateReaders, OfficePackages) {
    // Every row that carries properties uses this same text, so differences between rows come from
    // the file name or the member name.
    const std::string core = fx::core_xml("2024-03-05T08:15:30Z", "");
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> members;
        const char *want;
        std::string line;
    };
    const Case cases[] = {
        {"a.docx",
         {{"word/document.xml", "<w/>"}, {"docProps/core.xml", core}},
         "2024-03-05T08:15:30",
         "Office modified 추출 성공: 2024-03-05 08:15:30"},
        {"b.xlsx",
         {{"docProps/core.xml", core}},
         "2024-03-05T08:15:30",
         "Office modified 추출 성공: 2024-03-05 08:15:30"},
        {"REPORT.DOCX",
         {{"docProps/core.xml", core}},
         "2024-03-05T08:15:30",
         "Office modified 추출 성공: 2024-03-05 08:15:30"},
        {"f.pptx",
         {{"ppt/presentation.xml", "<p/>"}, {"docProps/core.xml", core}},
         "2024-03-05T08:15:30",
         "Office modified 추출 성공: 2024-03-05 08:15:30"},
        {"c.pptx", {{"ppt/presentation.xml", "<p/>"}}, nullptr, ".pptx 메타데이터에서 날짜 정보를 찾을 수 없음"},
        {"d.pptx", {{"docprops/core.xml", core}}, nullptr, ".pptx 메타데이터에서 날짜 정보를 찾을 수 없음"},
        {"e.zip", {{"docProps/core.xml", core}}, nullptr, ".zip 메타데이터에서 날짜 정보를 찾을 수 없음"},
        {".docx", {{"docProps/core.xml", core}}, nullptr, " 메타데이터에서 날짜 정보를 찾을 수 없음"},
    };
    for (const auto &c : cases) {
        std::string path = dir + "/" + c.name;
        // Each row is written as a zip archive, so a row without a date fails on its name or
        // members and not on its container.
        fx::write_zip(path, c.members);
        Lines log;
        EXPECT_EQ(show(dates::extract_office_modification_date(path, log.sink())), c.want ? c.want : "None") << c.name;
        EXPECT_EQ(log.lines, std::vector<std::string>{c.line}) << c.name;
    }
}

// As with PDFs, failures are logged and not thrown. A missing path reports the system error with
// its path, while a file that opens but is no archive gets the zip message without a path.
TEST_F(DateReaders, OfficeFailures) {
    fx::write_file(dir + "/not.docx", "plain text");
    const std::pair<std::string, std::string> cases[] = {
        {dir + "/missing.docx",
         "Office 파일 메타데이터 추출 실패: [Errno 2] No such file or directory: '" + dir + "/missing.docx'"},
        {dir + "/not.docx", "Office 파일 메타데이터 추출 실패: File is not a zip file"},
    };
    for (const auto &[path, line] : cases) {
        Lines log;
        EXPECT_EQ(dates::extract_office_modification_date(path, log.sink()), std::nullopt);
        EXPECT_EQ(log.lines, std::vector<std::string>{line});
    }
}

}  // namespace
