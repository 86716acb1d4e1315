// Chunking by page items and by page headings.
#include "plugins/rag/docmill/chunking/page_chunking.hpp"

#include <stdexcept>

#include "plugins/rag/docmill/chunking/split_text.hpp"
#include "tests/cpp/docmill/log_capture.hpp"

using namespace docmill::chunking;
using common::Value;
using docmill_test::LogCapture;
using Strings = std::vector<std::string>;

namespace {

// The count is in units, not bytes: 3000 Hangul syllables take 9000 bytes in UTF-8 but are 3000
// characters for the limits tested below.
std::string repeat(const std::string &unit, size_t n) {
    std::string out;
    for (size_t k = 0; k < n; ++k) out += unit;
    return out;
}

// The two optional values are the page and the page number, in that order. Leaving one out differs
// from passing a null Value, and the first test relies on that.
PageItem doc(std::string text, std::optional<Value> page = {}, std::optional<Value> page_number = {}) {
    return PageItem{std::move(text), true, std::move(page), std::move(page_number)};
}
PageItem plain(std::string text) { return PageItem{std::move(text), false, {}, {}}; }

// Its splitters fail on any text holding "FAIL".
class FailOnMarkedPage : public SplitterFactory {
  public:
    // The factory itself succeeds and only the split throws, so one marked page can fail while
    // other pages go through the real splitter.
    std::unique_ptr<TextSplitter> from_language(const LanguageArg &language, int64_t size,
                                                int64_t overlap) const override {
        class Splitter : public TextSplitter {
          public:
            explicit Splitter(std::unique_ptr<TextSplitter> inner) : inner_(std::move(inner)) {}
            std::vector<std::string> split_text(std::string_view text) const override {
                if (text.find("FAIL") != std::string_view::npos) throw std::runtime_error("boom");
                return inner_->split_text(text);
            }

          private:
            std::unique_ptr<TextSplitter> inner_;
        };
        return std::make_unique<Splitter>(SplitterFactory::from_language(language, size, overlap));
    }
};

const SplitterFactory facility{};
const ChunkSizes DEFAULT_SIZES{1000, 200};
const ChunkSizes PAGE_SIZES{3000, 200};
const std::string NO_HEADING = "페이지 패턴을 찾을 수 없어 기본 청킹으로 전환합니다.";

std::vector<Value> values(const std::vector<ChunkRecord> &records) {
    std::vector<Value> out;
    for (const auto &r : records) {
        Value v = record_to_value(r);
        // The index of the source item is not part of the converted record, so it is added here.
        // An expected value without it then also proves that the record has none.
        if (r.metadata_item) v["metadata_item"] = static_cast<int64_t>(*r.metadata_item);
        out.push_back(v);
    }
    return out;
}

}  // namespace

// The page value wins over the page number, and the position counted from 1 is the last resort. A
// page that is present but null stays null. The short fifth item is dropped but still counts in
// the total of 6 and in the position of the last item.
TEST(PageDocuments, PageNumbersByPageThenPageNumberThenPosition) {
    const std::string t = "열 글자가 넘는 본문입니다";
    std::vector<PageItem> items = {doc(t, Value(7), Value(3)),
                                   doc(t, std::nullopt, Value(3)),
                                   doc(t),
                                   doc(t, Value(nullptr)),
                                   plain("abc"),
                                   plain(t)};
    LogCapture log;
    auto records = chunk_page_documents(items, "default", DEFAULT_SIZES, facility);
    EXPECT_EQ(log.messages(), (Strings{"페이지 기반 청킹을 시작합니다 (Document 객체 활용)."}));
    std::vector<Value> pages;
    for (const auto &r : records) {
        pages.push_back(r.page);
        EXPECT_EQ(r.total_pages, 6);
        EXPECT_EQ(r.text, t);
        EXPECT_FALSE(r.sub_chunk);
    }
    EXPECT_EQ(Value(pages).dump(), Value({7, 3, 3, nullptr, 6}).dump());
    // The item index counts from 0 while the page counts from 1, hence 5 here and page 6 below.
    EXPECT_EQ(records.back().metadata_item, 5u);  // a plain item gets an empty map in its record
    EXPECT_EQ(record_to_value(records.back()).dump(),
              Value({{"text", t}, {"page", 6}, {"total_pages", 6}, {"metadata", Value::object()}}).dump());
}

TEST(PageDocuments, TenTrimmedCharactersAreEnough) {
    // The first item has 9 characters once trimmed and is dropped; the second has 10 without its
    // ideographic and no-break spaces and is kept. Its page is 2, because dropped items still take
    // a position.
    auto records = chunk_page_documents({plain(" 123456789 "), plain("\u3000가나다라마바사아자차\u00a0")}, "default",
                                        DEFAULT_SIZES, facility);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "\u3000가나다라마바사아자차\u00a0");  // whole pages stay untrimmed
    EXPECT_EQ(records[0].page.dump(), "2");
}

TEST(PageDocuments, LongPagesAreCutUnlessThePageStrategy) {
    const std::string exact = repeat("가", 3000);
    // Thirty units of 101 characters and one more make 3031. The page before it has exactly 3000,
    // three times the chunk size, and is still left whole.
    const std::string longer = repeat(repeat("나", 99) + "\n\n", 30) + "끝";  // over 3000 characters
    std::vector<PageItem> items = {plain(exact), plain(longer)};
    auto records = chunk_page_documents(items, "default", DEFAULT_SIZES, facility);
    ASSERT_GE(records.size(), 4u);
    EXPECT_EQ(records[0].text, exact);
    EXPECT_FALSE(records[0].sub_chunk);
    for (size_t k = 1; k < records.size(); ++k) {
        // Pieces are numbered from 1 within their page. The index fits here only because the uncut
        // first page takes record 0.
        EXPECT_EQ(records[k].sub_chunk->dump(), std::to_string(k));
        EXPECT_EQ(records[k].page.dump(), "2");
        EXPECT_EQ(records[k].metadata_item, 1u);
    }

    // The "page" strategy does not cut at all: 20000 characters stay one record, far above three
    // times its chunk size.
    auto whole = chunk_page_documents({plain(repeat("다", 20000))}, "page", PAGE_SIZES, facility);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].text.size(), repeat("다", 20000).size());
}

TEST(PageDocuments, SplitterFailureKeepsThePageWholeSilently) {
    // 3004 characters, just over the limit, so that the splitter is really called and throws.
    const std::string failing = "FAIL" + repeat("가", 3000);
    const std::string other = repeat("나", 3001);
    FailOnMarkedPage factory;
    LogCapture log;
    auto records = chunk_page_documents({plain(failing), plain(other)}, "default", DEFAULT_SIZES, factory);
    // Only the opening message: the failure on the first page is not logged. The second page is
    // still cut.
    EXPECT_EQ(log.messages().size(), 1u);
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0].text, failing);
    EXPECT_FALSE(records[0].sub_chunk);
    EXPECT_EQ(records[1].sub_chunk->dump(), "1");
}

// When every page is too short, the pages are trimmed, empty ones are left out and the others are
// joined with a blank line into one record marked as fallback. The total of 3 still counts the
// empty page.
TEST(PageDocuments, JoinedFallbackWhenNoPageIsLongEnough) {
    auto records =
        chunk_page_documents({plain(" 짧은 쪽 "), plain(" "), plain("또 짧은 쪽")}, "default", DEFAULT_SIZES, facility);
    EXPECT_EQ(
        values(records),
        (std::vector<Value>{{{"text", "짧은 쪽\n\n또 짧은 쪽"}, {"page", 1}, {"total_pages", 3}, {"fallback", true}}}));
    // If nothing is left after trimming there is no fallback record either, only an empty result.
    EXPECT_TRUE(chunk_page_documents({plain(" "), plain("")}, "page", PAGE_SIZES, facility).empty());
}

struct MarkerCase {
    const char *name;
    std::string text;
    std::vector<Value> expected;  // page, text of each record
};

// Text before the first heading becomes a record of its own, on page 1 unless it holds a section
// number. The total is the number of records, not the highest page: headings 12 and 0 give a total
// of 2.
TEST(PageMarkers, HeadingFormsAndPageNumbers) {
    const std::vector<MarkerCase> cases = {
        {"starts with a heading", "# 1 페이지\n하나\n# 2 페이지\n둘", {{1, "# 1 페이지\n하나"}, {2, "# 2 페이지\n둘"}}},
        {"preface",
         "머리말\n# 1 페이지\n하나\n#2페이지\n둘",
         {{1, "머리말"}, {1, "# 1 페이지\n하나"}, {2, "#2페이지\n둘"}}},
        {"section headings, first number wins",
         "## 개요 (4 페이지) (9 페이지)\n넷\n## 끝 (5 페이지)\n다섯",
         {{4, "## 개요 (4 페이지) (9 페이지)\n넷"}, {5, "## 끝 (5 페이지)\n다섯"}}},
        {"page headings win; preface takes a section number",
         "## 서문 (3 페이지)\n앞\n# 007 페이지입니다\n뒤",
         {{3, "## 서문 (3 페이지)\n앞"}, {7, "# 007 페이지입니다\n뒤"}}},
        {"full-width digits, number on the next lines",
         "# １２ 페이지\n가\n#\n0\n페이지\n나",
         {{12, "# １２ 페이지\n가"}, {0, "#\n0\n페이지\n나"}}},
        {"CRLF", "# 1 페이지\r\n하나\r\n# 1 페이지\r\n둘", {{1, "# 1 페이지\r\n하나"}, {1, "# 1 페이지\r\n둘"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        auto records = chunk_page_markers(c.text, PAGE_SIZES, facility);
        // An empty optional would mean that no heading was found, so the test stops before it is
        // dereferenced.
        ASSERT_TRUE(records);
        std::vector<Value> got;
        for (const auto &r : *records) {
            got.push_back(Value({r.page, r.text}));
            EXPECT_EQ(r.total_pages, static_cast<int64_t>(c.expected.size()));
            EXPECT_FALSE(r.sub_chunk);
            EXPECT_FALSE(r.metadata || r.metadata_item);
        }
        EXPECT_EQ(Value(got).dump(), Value(c.expected).dump());
        EXPECT_EQ(log.messages(),
                  (Strings{"페이지 기반으로 " + std::to_string(c.expected.size()) + "개의 청크를 생성했습니다."}));
    }
}

TEST(PageMarkers, LinesOfNeitherFormAreNoHeadings) {
    // Two marks without parentheses, three marks, a blank before the mark, and white space alone:
    // each gives an empty optional and the message about switching to basic chunking.
    for (const std::string text : {"## 3 페이지\n가", "### 개요 (3 페이지)\n가", " # 3 페이지\n가", " \n\t"}) {
        LogCapture log;
        EXPECT_FALSE(chunk_page_markers(text, PAGE_SIZES, facility));
        EXPECT_EQ(log.messages(), (Strings{NO_HEADING}));
    }
}

TEST(PageMarkers, LongPagesAreCutAndFailuresKeepThePage) {
    // The heading line has 8 characters with its line feed, which makes the page exactly 9000,
    // three times the chunk size, and so still whole.
    const std::string exact = "# 1 페이지\n" + repeat("가", 9000 - 8);  // 9000 characters
    const std::string longer = "# 2 페이지\n" + repeat(repeat("나", 99) + "\n\n", 90) + "끝끝";
    auto records = chunk_page_markers(exact + "\n" + longer, PAGE_SIZES, facility);
    ASSERT_TRUE(records);
    ASSERT_GE(records->size(), 4u);
    // The line feed that joins the two pages is in neither record.
    EXPECT_EQ((*records)[0].text, exact);
    for (size_t k = 1; k < records->size(); ++k) {
        EXPECT_EQ((*records)[k].sub_chunk->dump(), std::to_string(k));
        EXPECT_EQ((*records)[k].page.dump(), "2");
    }

    FailOnMarkedPage factory;
    const std::string failing = "# 5 페이지 FAIL" + repeat("다", 9000);
    LogCapture log;
    records = chunk_page_markers(failing + "\n# 6 페이지\n끝\n" + longer, PAGE_SIZES, factory);
    // Unlike the page items, this path logs a failed split before it keeps the page whole.
    EXPECT_EQ(log.messages(),
              (Strings{"마크다운 분할 실패: boom, 페이지 전체를 하나의 청크로 사용",
                       "페이지 기반으로 " + std::to_string(records->size()) + "개의 청크를 생성했습니다."}));
    ASSERT_GE(records->size(), 3u);
    EXPECT_EQ((*records)[0].text, failing);
    EXPECT_FALSE((*records)[0].sub_chunk);
    EXPECT_EQ((*records)[1].text, "# 6 페이지\n끝");  // the pages after it go on as usual
    // The numbering of pieces starts at 1 for the cut page, whatever number of records came before
    // it.
    EXPECT_EQ((*records)[2].sub_chunk->dump(), "1");
}

TEST(PageMarkers, ThroughSplitText) {
    ChunkingServices services;
    services.settings = [] { return Value::object(); };
    // The handover binds the factory, so split_text itself passes on just the text and the sizes.
    services.handovers.page_markers = [](const std::string &text, ChunkSizes sizes) {
        return chunk_page_markers(text, sizes, facility);
    };
    SplitTextArgs args;
    args.text = "# 3 페이지\n본문";
    // The "page" strategy leads to the handover above; page 3 with a total of 1 shows that its
    // record comes back through split_text.
    args.chunking_strategy = "page";
    auto records = split_text(args, services);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(record_to_value(records[0]).dump(),
              Value({{"text", "# 3 페이지\n본문"}, {"page", 3}, {"total_pages", 1}}).dump());
}
