// The ZIP and XML readers and the office and text loaders built on them.
#include "plugins/rag/docmill/processor/extract/loaders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/errors.hpp"
#include "common/xml_reader.hpp"
#include "common/zip_reader.hpp"
#include "test_files.hpp"

namespace {

using namespace docmill::extract;
using extract_test::TempDir;
using extract_test::write_zip;

const char *W = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";

// Reduces the documents to their contents, so one comparison covers their number, order and text.
std::vector<std::string> texts(const std::vector<LoadedDocument> &docs) {
    std::vector<std::string> out;
    for (const auto &d : docs) out.push_back(d.page_content);
    return out;
}

TEST(ZipReader, CapsMembersByInflatedSize) {
    TempDir dir;
    // 2 << 20 is 2,097,152 bytes, twice the 1 << 20 (1,048,576) allowed per member below. The
    // limit has to be applied to the inflated size, since the compressed size would pass it.
    std::string bomb(2 << 20, '\0');  // compresses to a few kilobytes
    auto path = write_zip(dir.path("bomb.zip"), {{"big.bin", bomb}, {"small.txt", "ok"}});
    common::zip::Limits limits;
    limits.max_entry_bytes = 1 << 20;
    // Opening the archive succeeds although one member is too large. The limit is applied when a
    // member is read, so small.txt stays readable, and a missing name raises a different error
    // from an oversized one.
    common::zip::Reader zip(path, limits);
    EXPECT_EQ(zip.read("small.txt"), "ok");
    EXPECT_THROW(zip.read("big.bin"), common::ValueError);
    EXPECT_THROW(zip.read("missing.xml"), common::KeyError);
}

TEST(ZipReader, RefusesWhatIsNotAnArchive) {
    TempDir dir;
    // A file that exists but is no archive is a ValueError, while a path that cannot be opened is
    // an OSError, so callers can tell bad content from bad access.
    EXPECT_THROW(common::zip::Reader(dir.file("plain.docx", "not a zip at all")), common::ValueError);
    EXPECT_THROW(common::zip::Reader(dir.path("absent.docx")), common::OSError);
}

TEST(XmlReader, NeverExpandsDeclaredEntities) {
    // An external entity and an entity-expansion bomb: both stay unexpanded.
    const std::string xml = R"(<?xml version="1.0"?>
<!DOCTYPE r [<!ENTITY ext SYSTEM "file:///etc/passwd"><!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]>
<r><t>&ext;</t><t>&b;</t><t>&lt;ok&gt; &#xD55C;</t></r>)";
    auto doc = common::xml::parse(xml);
    std::vector<std::string> values;
    // child_value() gives the text directly inside the element, or an empty string if there is
    // none, so an entity left out altogether would also pass the two negative checks below.
    common::xml::for_each_element(doc, "t", [&](const pugi::xml_node &n) { values.push_back(n.child_value()); });
    // Stops the test here if the count is wrong, because the next lines index into the vector.
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].find("root:"), std::string::npos);
    // Full expansion of b would give four copies of a, that is 40 letters, so even a single
    // expanded a would be caught by this search.
    EXPECT_EQ(values[1].find("aaaa"), std::string::npos);
    // The predefined entities and numeric character references must still be decoded; only the
    // entities declared in the DOCTYPE stay unexpanded.
    EXPECT_EQ(values[2], "<ok> 한");
    EXPECT_THROW(common::xml::parse("<r><unclosed></r>"), common::ValueError);
}

TEST(XmlReader, WhitespaceRunsAreTextIndentationIsNot) {
    // Whitespace that is the sole content of an element is kept, while whitespace next to sibling
    // elements is dropped. Losing the first would join words together; keeping the second would
    // put stray text nodes between the elements.
    auto doc = common::xml::parse("<r>\n  <t> </t>\n  <t>\t</t>\n  <t>x</t><t></t>\n</r>");
    std::vector<std::string> values;
    common::xml::for_each_element(doc, "t", [&](const pugi::xml_node &n) { values.push_back(n.child_value()); });
    EXPECT_EQ(values, (std::vector<std::string>{" ", "\t", "x", ""}));
    // The indentation beside the elements is not in the tree.
    for (pugi::xml_node n = doc.first_child().first_child(); n; n = n.next_sibling())
        EXPECT_EQ(n.type(), pugi::node_element);
}

// A space in a run of its own between two words, as Word and Korean word
// processors write it, pretty-printed so indentation sits beside the runs.
TEST(OfficeLoaders, SpaceRunsKeepWordsApart) {
    TempDir dir;
    // Builds three runs, namely the first word, a single space and the second word, with line
    // breaks and indentation between the tags. The prefix is "w:" for documents, "a:" for slides
    // and empty for sheets, so the three loaders face the same layout.
    auto runs = [](const char *prefix, const std::string &a, const std::string &b) {
        std::string p = prefix;
        return "\n  <" + p + "r>\n    <" + p + "t>" + a + "</" + p + "t>\n  </" + p + "r>\n  <" + p + "r><" + p +
               R"(t xml:space="preserve"> </)" + p + "t></" + p + "r>\n  <" + p + "r><" + p + "t>" + b + "</" + p +
               "t></" + p + "r>\n";
    };
    // The indentation must not leak into the text, and the two paragraphs become two lines of one
    // document.
    auto docx = write_zip(
        dir.path("k.docx"),
        {{"word/document.xml", std::string("<w:document ") + W + "><w:body>\n<w:p>" + runs("w:", "사업", "계획서") +
                                   "</w:p>\n<w:p>" + runs("w:", "Hello", "world") + "</w:p>\n</w:body></w:document>"}});
    EXPECT_EQ(texts(load_docx_file(docx)), std::vector<std::string>{"사업 계획서\nHello world"});

    auto pptx = write_zip(dir.path("k.pptx"),
                          {{"ppt/slides/slide1.xml", R"(<p:sld xmlns:p="p" xmlns:a="a"><p:cSld><p:spTree><p:sp>
<p:txBody>
  <a:p>)" + runs("a:", "시장", "분석") + R"(</a:p>
</p:txBody></p:sp></p:spTree></p:cSld></p:sld>)"}});
    EXPECT_EQ(texts(load_pptx_file(pptx)), std::vector<std::string>{"시장 분석"});

    // Shared string 1 is a lone space and must survive as a cell of its own. The row is joined
    // with tabs, so the expected line is the first string, a tab, the space, a tab and the inline
    // string. The archive has no workbook part, and the sheet is still found.
    auto xlsx = write_zip(dir.path("k.xlsx"), {{"xl/sharedStrings.xml",
                                                "<sst>\n  <si>" + runs("", "매출", "합계") +
                                                    "</si>\n  <si><t xml:space=\"preserve\"> </t></si>\n</sst>"},
                                               {"xl/worksheets/sheet1.xml", R"(<worksheet><sheetData>
  <row r="1">
    <c r="A1" t="s"><v>0</v></c>
    <c r="B1" t="s"><v>1</v></c>
    <c r="C1" t="inlineStr"><is>)" + runs("", "total", "sales") + R"(</is></c>
  </row>
</sheetData></worksheet>)"}});
    EXPECT_EQ(texts(load_xlsx_file(xlsx)), std::vector<std::string>{"매출 합계\t \ttotal sales"});
}

TEST(OfficeLoaders, DocxParagraphsTablesAndTextBoxesOnce) {
    TempDir dir;
    // Covers what a plain walk over the text elements gets wrong. A w:tab becomes a tab and a w:br
    // a line break, cells come out on lines of their own, and deleted text is left out. The text
    // box is stored twice, under Choice and Fallback, but must appear once, on its own line
    // between "before box" and "after".
    std::string body = std::string("<w:document ") + W + R"( xmlns:mc="m"><w:body>
<w:p><w:r><w:t>첫 문단</w:t></w:r><w:r><w:tab/><w:t xml:space="preserve">tabbed</w:t></w:r></w:p>
<w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell A</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>cell B</w:t></w:r></w:p></w:tc></w:tr></w:tbl>
<w:p><w:r><w:t>before box</w:t></w:r><w:r><mc:AlternateContent><mc:Choice><w:txbxContent><w:p><w:r><w:t>in box</w:t></w:r></w:p></w:txbxContent></mc:Choice>
<mc:Fallback><w:txbxContent><w:p><w:r><w:t>in box</w:t></w:r></w:p></w:txbxContent></mc:Fallback></mc:AlternateContent></w:r><w:r><w:t>after</w:t></w:r></w:p>
<w:p><w:r><w:t>line</w:t><w:br/><w:t>break</w:t><w:delText>deleted</w:delText></w:r></w:p>
</w:body></w:document>)";
    auto path = write_zip(dir.path("doc.docx"), {{"word/document.xml", body}});
    EXPECT_EQ(texts(load_docx_file(path)),
              std::vector<std::string>{"첫 문단\ttabbed\ncell A\ncell B\nbefore box\nin box\nafter\nline\nbreak"});
}

TEST(OfficeLoaders, SlidesFollowPresentationOrder) {
    TempDir dir;
    auto slide = [](const std::string &a, const std::string &b) {
        return R"(<p:sld xmlns:p="p" xmlns:a="a"><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>)" + a +
               R"(</a:t></a:r></a:p><a:p><a:r><a:t>)" + b +
               "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
    };
    // The slide list names rId7 before rId3, and rId7 points to slide2.xml, so the second file
    // comes first. One target is relative to the ppt folder and the other starts at the archive
    // root; both forms must resolve.
    auto path = write_zip(
        dir.path("deck.pptx"),
        {{"ppt/presentation.xml",
          R"(<p:presentation xmlns:p="p" xmlns:r="r"><p:sldIdLst><p:sldId id="256" r:id="rId7"/><p:sldId id="257" r:id="rId3"/></p:sldIdLst></p:presentation>)"},
         {"ppt/_rels/presentation.xml.rels",
          R"(<Relationships><Relationship Id="rId3" Target="slides/slide1.xml"/><Relationship Id="rId7" Target="/ppt/slides/slide2.xml"/></Relationships>)"},
         {"ppt/slides/slide1.xml", slide("second", "slide")},
         {"ppt/slides/slide2.xml", slide("첫 슬라이드", "title")}});
    EXPECT_EQ(texts(load_pptx_file(path)), (std::vector<std::string>{"첫 슬라이드\ntitle", "second\nslide"}));

    // Without a presentation part the slides come in number order (10 after 9).
    auto bare = write_zip(dir.path("bare.pptx"), {{"ppt/slides/slide10.xml", slide("ten", "x")},
                                                  {"ppt/slides/slide9.xml", slide("nine", "x")}});
    // Sorting by name would put slide10 before slide9, and the archive stores them in that order
    // too, so this passes only if the numbers are compared as numbers.
    EXPECT_EQ(texts(load_pptx_file(bare)), (std::vector<std::string>{"nine\nx", "ten\nx"}));
}

TEST(OfficeLoaders, SheetsWithSharedInlineAndSparseCells) {
    TempDir dir;
    // Sheet B is listed first and maps to sheet2.xml, so "formula" leads. Shared string 1 joins
    // its two runs to "rich text" and leaves out the phonetic "ruby" part. A boolean cell holding
    // 1 reads as TRUE, and the number 2.5 is taken as written. A1 and C1 are separated by one tab
    // although column B is empty.
    auto path = write_zip(
        dir.path("book.xlsx"),
        {{"xl/workbook.xml",
          R"(<workbook xmlns:r="r"><sheets><sheet name="B" r:id="rId2"/><sheet name="A" r:id="rId1"/></sheets></workbook>)"},
         {"xl/_rels/workbook.xml.rels",
          R"(<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Target="worksheets/sheet2.xml"/></Relationships>)"},
         {"xl/sharedStrings.xml",
          R"(<sst><si><t>이름</t></si><si><r><t>rich </t></r><r><t>text</t></r><rPh><t>ruby</t></rPh></si></sst>)"},
         {"xl/worksheets/sheet1.xml",
          R"(<worksheet><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c><c r="C1" t="s"><v>1</v></c></row><row r="2"><c r="A2"><v>2.5</v></c><c r="B2" t="b"><v>1</v></c><c r="C2" t="inlineStr"><is><t>inline</t></is></c></row></sheetData></worksheet>)"},
         {"xl/worksheets/sheet2.xml",
          R"(<worksheet><sheetData><row r="1"><c r="B1" t="str"><v>formula</v></c></row></sheetData></worksheet>)"}});
    // Empty columns between or before a row's cells are not padded out with tabs.
    EXPECT_EQ(texts(load_xlsx_file(path)), (std::vector<std::string>{"formula", "이름\trich text\n2.5\tTRUE\tinline"}));
}

TEST(TextLoaders, StrictDecodingWithTextModeLineEnds) {
    TempDir dir;
    // Both the CRLF and the lone CR must turn into a single LF, as Python's text mode does it.
    auto path = dir.file("a.txt", "one\r\ntwo\rthree\n");
    EXPECT_EQ(texts(load_text_file(path, "utf-8")), std::vector<std::string>{"one\ntwo\nthree\n"});
    // In UTF-8 the byte E9 announces a three-byte character, so the file ending right after it is
    // an error. Latin-1 gives every byte a character, so the same file reads as "café".
    auto bad = dir.file("b.txt", "caf\xe9");
    EXPECT_THROW(load_text_file(bad, "utf-8"), common::UnicodeDecodeError);
    EXPECT_EQ(texts(load_text_file(bad, "latin-1")), std::vector<std::string>{"café"});
    EXPECT_THROW(load_text_file(dir.path("missing.txt"), "utf-8"), common::NotFoundError);
    // Folders and pipes are refused, never read (a pipe would block the reader).
    EXPECT_THROW(read_file_bytes(dir.path("")), common::OSError);
    auto fifo = dir.path("pipe.txt");
    // Without the pipe the next check would still see an error, but for a missing file, so a
    // failed mkfifo stops the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_THROW(read_file_bytes(fifo), common::OSError);
}

TEST(TextLoaders, DetectionRescuesLegacyKorean) {
    TempDir dir;
    std::string legacy;
    // Repeating the sentence 40 times gives the encoding detection about a thousand bytes to work
    // on.
    for (int i = 0; i < 40; ++i)
        legacy += "\xb4\xeb\xc7\xd1\xb9\xce\xb1\xb9\xc0\xc7 \xbc\xf6\xb5\xb5\xb4\xc2 \xbc\xad\xbf\xef\xc0\xcc\xb8\xe7 ";
    auto path = dir.file("k.py", legacy);
    // The bytes are not valid in the requested UTF-8, so the text can come only from the detection
    // that follows the failed strict read.
    auto docs = load_text_file_detecting(path, "utf-8");
    ASSERT_EQ(docs.size(), 1u);
    // Both sides are UTF-8, so the prefix is cut by its byte size, not by its number of
    // characters.
    EXPECT_EQ(docs[0].page_content.substr(0, std::string("대한민국의 수도는").size()), "대한민국의 수도는");
    try {
        // A missing file is reported here as a RuntimeError that says "Error loading", unlike the
        // NotFoundError of load_text_file. FAIL() covers the case where nothing is thrown.
        load_text_file_detecting(dir.path("missing.py"), "utf-8");
        FAIL();
    } catch (const common::RuntimeError &e) {
        EXPECT_NE(std::string(e.what()).find("Error loading"), std::string::npos);
    }
}

}  // namespace
