/*
 * Checks how tables become chunk records: in-memory tables go straight to the chunk makers, CSV
 * text and files go through the reader and the CSV chunker, and workbooks and decks come from
 * committed fixtures or bytes built here. The chunkers return an empty result on failure and tell
 * the reason through a log, so their tests compare captured log lines, often by position, as well
 * as the returned set. The makers, readers and loaders throw instead, and their tests pin the
 * exception type. Tests that need files write them to a directory that lasts for one test.
 */
#include "plugins/rag/docmill/processor/table_chunks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "common/errors.hpp"
#include "plugins/rag/docmill/processor/extract/legacy_loaders.hpp"
#include "plugins/rag/docmill/processor/extract/workbook_reader.hpp"

namespace {

namespace fs = std::filesystem;
using common::Value;
using common::table::Cell;
using common::table::Table;

const std::string FIXTURES = std::string(TEST_SOURCE_DIR) + "/tests/py/tables/fixtures";

Cell s(const char *t) { return Cell(std::string(t)); }
Cell n(int64_t v) { return Cell(v); }

// Collects the three log levels into one list, so the order of messages across levels can be
// checked by index. The prefix tells the levels apart.
struct Captured {
    std::vector<std::string> lines;
    // The callbacks hold a pointer to this object, so it must outlive the returned log and stay at
    // the same address while the log is in use.
    docmill::TableLog log() {
        docmill::TableLog l;
        l.info = [this](const std::string &m) { lines.push_back("INFO " + m); };
        l.warning = [this](const std::string &m) { lines.push_back("WARN " + m); };
        l.error = [this](const std::string &m) { lines.push_back("ERROR " + m); };
        return l;
    }
};

// Gives a test its own directory. The process id and test name in the path keep test processes
// running side by side from sharing files.
class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("table_chunks_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Binary mode keeps line endings and non-text bytes exactly as given. The stream is a
    // temporary that closes at the end of its statement, so the content is on disk before the path
    // is returned.
    std::string write(const std::string &name, const std::string &bytes) {
        std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    fs::path dir_;
};

// Builds a new object on each call, so a test can pass one copy and compare it with a fresh one
// afterwards to prove the argument was not changed.
Value meta_map() {
    Value m = Value::object();
    m["source_file_type"] = ".xlsx";
    m["num_rows"] = 99;  // replaced by the computed count
    m["shared"] = "file";
    return m;
}

// Repeats the "shared" key of the file entries with another value, which shows which side wins the
// merge.
Value sheet_map() {
    Value m = Value::object();
    m["sheet_name"] = "S";
    m["shared"] = "sheet";
    return m;
}

// ---- chunk makers -------------------------------------------------------------

TEST(CreateTableChunk, PromotesPositionalLabelsAndRendersTheHeader) {
    // The first row supplies the labels, with stray spaces to trim. The third column has a label
    // but only empty text below it, so it is dropped, while the 0 in the second column counts as
    // data. Three rows and three columns thus become 2 and 2.
    Table t =
        Table::positional(3, {{s(" 지역"), s("수량 "), s("비고")}, {s("서울"), n(3), s("")}, {s("부산"), n(0), s("")}});
    Value meta = meta_map(), sheet = sheet_map();
    Value r = docmill::create_table_chunk(t, "매출", 3, 12, meta, sheet);
    EXPECT_EQ(r["type"], "table_chunk");
    EXPECT_EQ(r["content"].get<std::string>(),
              "[시트: 매출] - 테이블 3\n시작 행 번호: 12\n열 정보: 지역, 수량\n\n"
              "| 지역  |  수량 |\n|:----|----:|\n| 서울  |   3 |\n| 부산  |   0 |");
    // Merge order: file entries, sheet entries (replacing in place), then the computed four.
    std::vector<std::string> keys;
    // Key order is part of the check: "num_rows" stays second, where the file entries put it,
    // although its value changes from 99 to 2. The other computed keys are appended at the end.
    for (const auto &[k, v] : r["metadata"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"source_file_type", "num_rows", "shared", "sheet_name", "table_index",
                                              "start_row", "num_columns"}));
    EXPECT_EQ(r["metadata"]["shared"], "sheet");
    EXPECT_EQ(r["metadata"]["num_rows"], 2);
    EXPECT_EQ(r["metadata"]["num_columns"], 2);
    EXPECT_EQ(r["metadata"]["table_index"], 3);
    EXPECT_EQ(meta, meta_map());  // arguments untouched
    EXPECT_EQ(sheet, sheet_map());
}

TEST(CreateTableChunk, TextLabelsKeepTheFirstRowAndNumericLabelsAreListed) {
    // These labels are given explicitly, so the single row is not promoted to a header and
    // num_rows stays 1.
    Table t({n(1), n(2)}, {{s("a"), s("b")}});
    Value r = docmill::create_csv_table_chunk(t, 1, 1, Value::object(), Value::object());
    EXPECT_EQ(r["type"], "csv_table_chunk");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and leaves the rendered grid unchecked.
    EXPECT_EQ(r["content"].get<std::string>().rfind("[CSV 데이터] - 테이블 1\n시작 행 번호: 1\n열 정보: 1, 2\n\n", 0),
              0u);
    EXPECT_EQ(r["metadata"]["num_rows"], 1);
}

TEST(CreateTableChunk, OneRowBlockAndEmptyBlockStillGiveARecord) {
    // Two ways to end up without data: a lone row that is used up as the header, and a labelled
    // table whose rows hold only empty text or a missing cell. Both still produce the heading
    // lines, with an empty column list.
    for (const Table &t : {Table::positional(2, {{s("a"), s("b")}}), Table({s("x")}, {{s("")}, {Cell()}})}) {
        Value r = docmill::create_table_chunk(t, "S", 1, 1, Value::object(), Value::object());
        EXPECT_EQ(r["content"], "[시트: S] - 테이블 1\n시작 행 번호: 1\n열 정보: \n\n");
        EXPECT_EQ(r["metadata"]["num_rows"], 0);
        EXPECT_EQ(r["metadata"]["num_columns"], 0);
    }
}

TEST(CreateTableChunk, FailuresReachTheCaller) {
    Table t({s("a")}, {{s("x")}});
    // The metadata arguments must be objects: null for the file entries and an array for the sheet
    // entries are both refused. A positional table without rows is a ValueError, unlike the
    // one-row block above, which still gives a record.
    EXPECT_THROW(docmill::create_table_chunk(t, "S", 1, 1, nullptr, Value::object()), common::TypeError);
    EXPECT_THROW(docmill::create_csv_table_chunk(t, 1, 1, Value::object(), Value::array()), common::TypeError);
    EXPECT_THROW(docmill::create_table_chunk(Table::positional(1, {}), "S", 1, 1, Value::object(), Value::object()),
                 common::ValueError);
}

// ---- CSV reading ------------------------------------------------------------

TEST(ReadCsv, QuotingTypesAndLabels) {
    // Mixes CRLF and LF endings, doubled quotes, a line break inside quotes and a last line
    // without a newline. An empty label is named by its zero-based column, giving "Unnamed: 1",
    // and the second "a" becomes "a.1".
    Table t = docmill::read_csv_text("a,,a,q\r\n1,x,2.5,\"say \"\"hi\"\", twice\"\n\n2,,3,\"two\nlines\"\n4");
    std::vector<std::string> labels;
    for (const auto &l : t.labels()) labels.push_back(common::table::str(l));
    EXPECT_EQ(labels, (std::vector<std::string>{"a", "Unnamed: 1", "a.1", "q"}));
    ASSERT_EQ(t.num_rows(), 3u);  // the blank line is skipped
    EXPECT_EQ(t.rows()[0][0], n(1));
    EXPECT_EQ(t.rows()[0][2], Cell(2.5));
    EXPECT_EQ(t.rows()[1][2], Cell(3.0));  // a column with a float reads as floats
    EXPECT_EQ(t.rows()[0][3], s("say \"hi\", twice"));
    EXPECT_EQ(t.rows()[1][3], s("two\nlines"));
    EXPECT_TRUE(common::table::is_missing(t.rows()[2][1]));  // a short line
    EXPECT_EQ(t.rows()[1][1], s(""));                        // an empty field stays text
}

TEST(ReadCsv, RefusesWhatItCannotRead) {
    EXPECT_THROW(docmill::read_csv_text(""), common::ValueError);
    // Three fields under two labels is an error, whereas a line with too few fields is accepted
    // and filled with missing cells.
    EXPECT_THROW(docmill::read_csv_text("a,b\n1,2,3\n"), common::ValueError);
}

// ---- CSV chunker ---------------------------------------------------------------

using CsvChunker = TempDir;

TEST_F(CsvChunker, EncodingLadder) {
    // Each case fails to decode in the encodings tried before the expected one. The byte order
    // mark in the second case must not end up in the label. In the last, \xe9 followed by a comma
    // is valid in neither UTF-8 nor cp949, so latin-1 takes it.
    const struct {
        std::string bytes;
        std::string encoding;
        std::string first_label;
    } cases[] = {
        {"지역,수량\n서울,3\n", "utf-8", "지역"},
        {"\xEF\xBB\xBF지역,수량\n서울,3\n", "utf-8", "지역"},
        {"\xc1\xf6\xbf\xaa,\xbc\xf6\xb7\xae\n\xbc\xad\xbf\xef,3\n", "cp949", "지역"},
        {"caf\xe9,n\nna\xefve,1\n", "latin-1", "café"},
    };
    for (const auto &c : cases) {
        Captured cap;
        auto set = docmill::process_csv_chunks(write("t.csv", c.bytes), cap.log());
        ASSERT_TRUE(set) << c.encoding;
        // Index 0 is a line logged before any read attempt, so the outcome of the first attempt
        // sits at index 1.
        EXPECT_EQ(cap.lines[1], "INFO CSV 파일을 " + c.encoding + " 인코딩으로 읽기 성공");
        EXPECT_EQ(cap.lines.size(), 2u) << c.encoding;  // no line for the encodings that could not decode
        std::string content = (*set)["chunks"][0];
        EXPECT_NE(content.find("열 정보: " + c.first_label + ", "), std::string::npos) << content;
    }
}

TEST_F(CsvChunker, EmptyInputsEndInNothing) {
    {
        Captured cap;
        EXPECT_FALSE(docmill::process_csv_chunks(write("zero.csv", ""), cap.log()));
        // Empty bytes decode in any encoding and fail only at parsing, which is logged per
        // attempt: one opening line, four failures and one closing line make 6. Failed decoding,
        // by contrast, leaves no line.
        ASSERT_EQ(cap.lines.size(), 6u);
        EXPECT_EQ(cap.lines[1], "INFO CSV 읽기 실패 (utf-8): No columns to parse from file");
        EXPECT_EQ(cap.lines[4], "INFO CSV 읽기 실패 (latin-1): No columns to parse from file");
        EXPECT_EQ(cap.lines[5], "INFO CSV 파일을 읽을 수 없거나 비어있습니다.");
    }
    {
        Captured cap;
        // A header without rows reads successfully, yet ends with the same closing message as an
        // unreadable file.
        EXPECT_FALSE(docmill::process_csv_chunks(write("header.csv", "a,b\n"), cap.log()));
        EXPECT_EQ(cap.lines.back(), "INFO CSV 파일을 읽을 수 없거나 비어있습니다.");
        EXPECT_EQ(cap.lines[1], "INFO CSV 파일을 utf-8 인코딩으로 읽기 성공");
    }
    {
        Captured cap;
        // Rows exist here but hold only blank cells, so the set is dropped after cleaning and a
        // different message is logged.
        EXPECT_FALSE(docmill::process_csv_chunks(write("commas.csv", "a,b\n,\n,\n"), cap.log()));
        EXPECT_EQ(cap.lines.back(), "INFO CSV 파일에 실제 데이터가 없습니다.");
    }
}

TEST_F(CsvChunker, CountsBeforeAndAfterCleaning) {
    Captured cap;
    // The totals in "meta" are taken before cleaning: 4 rows and 3 columns. Cleaning removes the
    // ",," row and the empty column c, leaving 3 rows and 2 columns. The last row survives because
    // its first cell holds 3.
    auto set = docmill::process_csv_chunks(write("t.csv", "a,b,c\n1,x,\n,,\n2,y,\n3,  ,\n"), cap.log());
    ASSERT_TRUE(set);
    const Value &meta = (*set)["meta"];
    EXPECT_EQ(meta["total_rows"], 4);
    EXPECT_EQ(meta["total_columns"], 3);
    const Value &md = (*set)["detailed_chunks"][0]["metadata"];
    EXPECT_EQ(md["rows"], 3);  // the blank-cell row stays
    EXPECT_EQ(md["columns"], 2);
    EXPECT_EQ(md["sheet_name"], "CSV_Data");
    EXPECT_EQ(md["has_header"], true);
    // The plain list repeats the content strings of the detailed records, so the two must stay in
    // step.
    EXPECT_EQ((*set)["chunks"][0], (*set)["detailed_chunks"][0]["content"]);
}

TEST_F(CsvChunker, UnnamedColumnsAreRelabelledByTheirPlaceAfterCleaning) {
    Captured cap;
    // The empty label is read as "Unnamed: 1" and the literal "Unnamed col" is treated the same
    // way, so both get a name from their one-based position.
    auto set = docmill::process_csv_chunks(write("t.csv", "name,,Unnamed col\nx,1,2\n"), cap.log());
    ASSERT_TRUE(set);
    std::string content = (*set)["chunks"][0];
    EXPECT_NE(content.find("열 정보: name, Column_2, Column_3\n"), std::string::npos);

    // Column b is empty and removed first, which moves the unlabelled column from third to second
    // place. It therefore becomes Column_2, not Column_3.
    set = docmill::process_csv_chunks(write("u.csv", "a,b,,d\n1,,2,3\n4,,5,6\n"), cap.log());
    ASSERT_TRUE(set);
    content = (*set)["chunks"][0].get<std::string>();
    EXPECT_NE(content.find("열 정보: a, Column_2, d\n"), std::string::npos) << content;
}

TEST_F(CsvChunker, AMakerFailureDropsTheSet) {
    Captured cap;
    // The third argument replaces the default maker. Its exception must not escape the chunker: it
    // is logged as an error and the result is empty.
    docmill::CsvChunkMaker failing = [](const Table &, int, int, const Value &, const Value &) -> Value {
        throw common::RuntimeError("boom");
    };
    EXPECT_FALSE(docmill::process_csv_chunks(write("t.csv", "a\n1\n"), cap.log(), failing));
    EXPECT_EQ(cap.lines.back(), "ERROR CSV processing error: boom");
}

// ---- workbooks and decks from the committed fixtures ----------------------------

TEST(ExcelChunker, LegacyWorkbookIsReadLikeAPackage) {
    Captured cap;
    auto set = docmill::process_excel_chunks(FIXTURES + "/book.xls", cap.log());
    ASSERT_TRUE(set);
    for (const auto &line : cap.lines) EXPECT_EQ(line.rfind("WARN", 0), std::string::npos) << line;
    // The reported type is ".xlsx" even though the file read is an .xls.
    EXPECT_EQ((*set)["meta"]["source_file_type"], ".xlsx");
    EXPECT_EQ((*set)["meta"]["sheet_names"], Value::parse(R"(["매출", "Notes"])"));
    std::string first = (*set)["chunks"][0];
    EXPECT_NE(first.find("열 정보: 지역, 수량, 단가, 일자\n"), std::string::npos) << first;
    EXPECT_NE(first.find("2024-01-15 00:00:00"), std::string::npos) << first;
    EXPECT_NE(first.find("0.0578"), std::string::npos) << first;
    EXPECT_NE(first.find("|  12 | 0.0578 |"), std::string::npos) << first;
    std::string second = (*set)["chunks"][1];
    EXPECT_NE(second.find("열 정보: 항목, 값\n"), std::string::npos) << second;
}

TEST_F(TempDir, UnreadableWorkbookGivesTheWarningThenTheError) {
    Captured cap;
    // The chunker does not throw on bytes that are no workbook. The reader's warning comes first,
    // then the error that ends the run, after the opening line at index 0.
    EXPECT_FALSE(docmill::process_excel_chunks(write("x.xlsx", "not a workbook"), cap.log()));
    ASSERT_EQ(cap.lines.size(), 3u);
    EXPECT_EQ(cap.lines[1].rfind("WARN XLSX reader", 0), 0u);
    EXPECT_EQ(cap.lines[2].rfind("ERROR Excel processing error: ", 0), 0u);
}

TEST(LegacyLoaders, DeckAndWorkbookReadBack) {
    // Each slide, and below each sheet, comes back as a document of its own. A sheet's first line
    // holds its labels separated by tabs.
    auto slides = docmill::extract::load_ppt_file(FIXTURES + "/deck.ppt");
    ASSERT_EQ(slides.size(), 2u);
    EXPECT_NE(slides[0].page_content.find("첫 장 제목"), std::string::npos) << slides[0].page_content;
    EXPECT_NE(slides[0].page_content.find("분기 매출 요약"), std::string::npos);
    EXPECT_NE(slides[1].page_content.find("Closing words"), std::string::npos);
    auto sheets = docmill::extract::load_xls_file(FIXTURES + "/book.xls");
    ASSERT_EQ(sheets.size(), 2u);
    EXPECT_EQ(sheets[0].page_content.substr(0, sheets[0].page_content.find('\n')), "지역\t수량\t단가\t일자");
}

TEST_F(TempDir, DamagedDecksAndWorkbooksFail) {
    std::ifstream in(FIXTURES + "/deck.ppt", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Keeping only the first third leaves a deck that starts normally but breaks off. Only some
    // std::exception is required, not a particular type.
    std::string cut = write("cut.ppt", bytes.substr(0, bytes.size() / 3));
    EXPECT_THROW(docmill::extract::load_ppt_file(cut), std::exception);
    EXPECT_THROW(docmill::extract::load_xls_file(write("bad.xls", "\xD0\xCF\x11\xE0 nope")), common::ValueError);

    // A sheet that claims the widest grid BIFF allows costs only its cells:
    // the claim is never laid out.
    std::ifstream book(FIXTURES + "/book.xls", std::ios::binary);
    std::string xls((std::istreambuf_iterator<char>(book)), {});
    // The explicit length is needed because the pattern contains zero bytes, which would otherwise
    // end the literal.
    size_t at = xls.find(std::string("\x00\x02\x0e\x00", 4));
    // Must stop the test on a miss: npos plus the offsets below would wrap round to a small index,
    // and the wrong bytes would be overwritten.
    ASSERT_NE(at, std::string::npos);
    // Skips the four matched bytes, then four more. The values are little-endian: 00 00 01 00 is
    // 0x10000, or 65536, and 00 01 in the next patch is 0x100, or 256.
    xls.replace(at + 4 + 4, 4, std::string("\x00\x00\x01\x00", 4));  // 65536 rows
    xls.replace(at + 4 + 10, 2, std::string("\x00\x01", 2));         // 256 columns
    auto huge = docmill::extract::read_xls_workbook(write("huge.xls", xls));
    ASSERT_EQ(huge.sheets.size(), 2u);
    EXPECT_LT(huge.sheets[0].rows.size(), 100u);
}

TEST_F(TempDir, DecksWithoutRecordTextGoToCatpptWithinItsTimeOut) {
    std::string junk = write("junk.ppt", "not a compound file");
    // Writes a shell script to stand in for the external program. A newly written file is not
    // executable, so the permissions have to be set before the loader can run it.
    auto script = [&](const std::string &name, const std::string &body) {
        std::string path = write(name, "#!/bin/sh\n" + body + "\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    };
    docmill::extract::CatpptOptions options;
    options.timeout = std::chrono::milliseconds(500);
    // With exec, sleep takes over the shell's own process, so no separate child is left running
    // when that process is ended. The 10 second bound lies well above the 500 ms limit and well
    // below the 30 second sleep.
    options.program = script("hang.sh", "exec sleep 30");
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(docmill::extract::load_ppt_file(junk, options), common::TimeoutError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

    options.program = script("fail.sh", "echo broken >&2; exit 3");
    EXPECT_THROW(docmill::extract::load_ppt_file(junk, options), common::RuntimeError);

    // The absolute path of the deck is its last argument; pages end with form feeds.
    options.program = script("pages.sh", "case \"$3\" in /*) printf 'one\\fand %s\\f\\f' \"$1\";; esac");
    // The script prints only if its third argument starts with a slash, so a relative path would
    // give no pages. The output ends in two form feeds, yet only two documents are expected: empty
    // pages are dropped. The second page echoes the first argument, which must be -d.
    auto docs = docmill::extract::load_ppt_file(junk, options);
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0].page_content, "one");
    EXPECT_EQ(docs[1].page_content, "and -d");

    options.program = script("empty.sh", "exit 0");
    EXPECT_THROW(docmill::extract::load_ppt_file(junk, options), common::ValueError);  // the damage is the failure
}

TEST(PptRecords, OutlineTextPairsWithSlides) {
    // Builds one record: an 8-byte header of two 16-bit fields and a 32-bit length, little-endian,
    // then the body. The length leaves out the header itself. Nested calls build inner records
    // first, so a container's length covers its children.
    auto rec = [](uint16_t ver_instance, uint16_t type, const std::string &body) {
        std::string h(8, '\0');
        h[0] = static_cast<char>(ver_instance & 0xFF);
        h[1] = static_cast<char>(ver_instance >> 8);
        h[2] = static_cast<char>(type & 0xFF);
        h[3] = static_cast<char>(type >> 8);
        uint32_t len = static_cast<uint32_t>(body.size());
        for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>(len >> (8 * i) & 0xFF);
        return h + body;
    };
    auto u32le = [](uint32_t v) {
        std::string b(4, '\0');
        for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i) & 0xFF);
        return b;
    };
    // Ten UTF-16 units make 20 bytes, and the explicit length keeps the zero bytes. The carriage
    // return between the two words is expected back as a line feed.
    std::string utf16 = std::string("T\0i\0t\0l\0e\0\r\0B\0o\0d\0y\0", 20);
    // The outline names the slide by persist id 7; the persist directory puts
    // id 7 at the slide record, which follows an extra slide record (a title
    // master's) that the outline does not name.
    std::string slwt = rec(0x000F, 0x0FF0, rec(0, 0x03F3, u32le(7) + std::string(16, '\0')) + rec(0, 0x0FA0, utf16));
    std::string doc = rec(0x000F, 0x03E8, slwt);
    std::string master = rec(0x000F, 0x03EE, rec(0x000F, 0x040C, rec(0, 0x0FA8, "prompt")));
    std::string slide = rec(0x000F, 0x03EE, rec(0x000F, 0x040C, rec(0, 0x0FA8, "box")));
    std::string stream = doc + master + slide;
    // Byte offset of the slide's header from the start of the stream. It holds only while doc and
    // master come before the slide in this order.
    uint32_t slide_at = static_cast<uint32_t>(doc.size() + master.size());
    // The low 20 bits hold the first persist id, 7, and the bits above them the count, 1, so
    // exactly one offset follows.
    stream += rec(0, 0x1772, u32le(7 | 1u << 20) + u32le(slide_at));
    auto texts = docmill::extract::ppt_slide_texts(stream);
    ASSERT_EQ(texts.size(), 1u);
    // Outline text comes before the text found in the slide itself, and "prompt" from the extra
    // record must not appear.
    EXPECT_EQ(texts[0], "Title\nBody\nbox");
    // A record that claims more bytes than its container holds is damage, not a long read.
    std::string bad = rec(0x000F, 0x03EE, rec(0, 0x0FA8, "box"));
    // Offset 8 skips the outer header and 4 more reaches the inner length, whose lowest byte
    // changes from 3 to 127, while the container holds just 11 bytes.
    bad[4 + 8] = '\x7f';
    EXPECT_THROW(docmill::extract::ppt_slide_texts(bad), common::ValueError);
}

}  // namespace
