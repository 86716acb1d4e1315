// The page conversions with their outside calls replaced: a fixed document
// date and, where a test needs one, a markdown splitter that fails.
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "plugins/rag/docmill/processor/pages/page_records.hpp"
#include "tests/cpp/docmill/log_capture.hpp"

using common::Value;
using docmill::pages::PageInput;
using docmill::pages::PageServices;
using docmill_test::LogCapture;

namespace {

// Starts from the default services and swaps in a constant date, so the conversions take no date
// from /d/a.pdf. The splitter is replaced when failing_splitter is true; otherwise the default one
// stays in place.
PageServices services(bool failing_splitter) {
    PageServices s = PageServices::defaults();
    s.document_date = [](const std::string &) { return std::string("2024-01-02T03:04:05+00:00"); };
    if (failing_splitter)
        s.markdown_splitter = [] {
            // The factory itself succeeds, and the throw waits inside the callable it wraps. The
            // error therefore comes when text is split, not when the splitter is made.
            return docmill::pages::MarkdownSplitter(
                [](const std::string &) -> std::vector<docmill::chunking::MarkdownSection> {
                    // This text is what the tests look for later, in the chunking_error metadata
                    // and in the warning line, so changing it here means changing it there.
                    throw common::ValueError("splitter broke");
                });
        };
    return s;
}

// Builds a page with a number and no images. page_num and page_num_text are set from the same
// argument, so they agree; a test that wants an unnumbered page clears has_page_num afterwards.
PageInput page(int number, std::string markdown) {
    PageInput p;
    p.has_page_num = true;
    p.page_num = number;
    p.page_num_text = std::to_string(number);
    p.markdown = std::move(markdown);
    p.image_count = 0;
    return p;
}

// Returns the keys in the order the object iterates them. The callers compare against a vector, so
// a moved key fails a test just as a missing or extra one does.
std::vector<std::string> keys(const Value &m) {
    std::vector<std::string> out;
    for (auto it = m.begin(); it != m.end(); ++it) out.push_back(it.key());
    return out;
}

Value settings(const char *strategy) { return Value{{"durivov_chunking_strategy", strategy}}; }

}  // namespace

// When splitting throws, the page must come back as one chunk holding its untouched markdown, with
// the exception's text in the metadata and in a warning that names page 3.
TEST(SinglePage, MarkdownFallbackOnSplitFailure) {
    PageInput p = page(3, "# A\ntext");
    LogCapture log;
    auto out = docmill::pages::convert_single_page(p, "/d/a.pdf", "u1", settings("markdown"), services(true));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].page_content, "# A\ntext");
    EXPECT_EQ(out[0].metadata["chunking_error"], "splitter broke");
    // These 16 keys are the single-page set. The whole run adds seven more: page, total_chunks,
    // has_images, has_tables, image_count, table_count and quality_score.
    EXPECT_EQ(keys(out[0].metadata),
              (std::vector<std::string>{"source", "filename", "full_path", "page_number", "total_pages", "user_id",
                                        "processed_by", "format", "chunking_error", "has_visual_description",
                                        "timestamp", "modification_date", "file_hash", "rag_mode", "chunking_strategy",
                                        "extraction_method"}));
    auto lines = log.messages();
    EXPECT_TRUE(docmill_test::has_line(
        lines, "WARNING: ⚠️  페이지 3 Markdown 청킹 실패, 전체 페이지로 처리: splitter broke"));
}

// Both pages fail to split, yet each still gives a chunk: the failure is handled per page and does
// not end the run.
TEST(WholeRun, MarkdownFallbackPerPageAndLoopGoesOn) {
    std::vector<PageInput> pages = {page(1, "# A\ntext"), page(2, "| x |\n---")};
    LogCapture log;
    auto run = docmill::pages::convert_whole_run(pages, "/d/a.pdf", nullptr, settings("markdown"), services(true));
    ASSERT_EQ(run.chunks.size(), 2u);
    for (const auto &c : run.chunks) {
        EXPECT_EQ(c.metadata["chunking_error"], "splitter broke");
        // The total covers the whole run: both chunks say 2, though each page gave one.
        EXPECT_EQ(c.metadata["total_chunks"], 2);
        // True on both chunks, even on page 1 where table_count is 0, so this flag can't be read
        // as the chunk's own count being above zero.
        EXPECT_TRUE(c.metadata["has_tables"].get<bool>());
    }
    EXPECT_EQ(run.chunks[0].metadata["table_count"], 0);
    EXPECT_EQ(run.chunks[1].metadata["table_count"], 1);
    // The page has 8 characters, which gives the lowest score for text that isn't empty, as the
    // 250/1000 row in QualityScores does.
    EXPECT_DOUBLE_EQ(run.chunks[0].metadata["quality_score"].get<double>(), 0.3);
    // A null user was passed in, and user_id still keeps its place among the keys.
    EXPECT_EQ(keys(run.chunks[0].metadata), (std::vector<std::string>{"source",
                                                                      "filename",
                                                                      "full_path",
                                                                      "page_number",
                                                                      "page",
                                                                      "total_pages",
                                                                      "total_chunks",
                                                                      "user_id",
                                                                      "processed_by",
                                                                      "format",
                                                                      "chunking_error",
                                                                      "has_visual_description",
                                                                      "has_images",
                                                                      "has_tables",
                                                                      "image_count",
                                                                      "table_count",
                                                                      "quality_score",
                                                                      "timestamp",
                                                                      "modification_date",
                                                                      "file_hash",
                                                                      "rag_mode",
                                                                      "chunking_strategy",
                                                                      "extraction_method"}));
    auto lines = log.messages();
    EXPECT_EQ(lines.back(), "📊 Durivov 문서 변환 완료: 2페이지 → 2청크");
}

TEST(WholeRun, QualityScores) {
    using docmill::pages::detail::quality_score;
    // Each row is length, divisor and expected score. The score is length over divisor held
    // between 0.3 and 1.0: 250/1000 rises to 0.3, 650/1000 stays 0.65, 1200/1000 drops to 1.0.
    // Empty text is a case of its own and scores 0.5 with either divisor.
    const std::vector<std::tuple<size_t, double, double>> table = {
        {250, 1000, 0.3}, {650, 1000, 0.65}, {1200, 1000, 1.0}, {250, 500, 0.5},
        {600, 500, 1.0},  {0, 500, 0.5},     {0, 1000, 0.5},
    };
    for (auto [length, divisor, want] : table) {
        // The repeated character takes three bytes in UTF-8, so a byte count would turn the first
        // row into 750/1000 and score 0.75 instead of 0.3.
        std::string text;
        for (size_t i = 0; i < length; ++i) text += "가";  // code points, not bytes
        EXPECT_DOUBLE_EQ(quality_score(text, divisor), want) << length << "/" << divisor;
    }
}

TEST(WholeRun, MissingPageNumFailsAfterEarlierPages) {
    std::vector<PageInput> pages = {page(1, "text"), page(2, "more")};
    // The flag alone is cleared while page_num still holds 2, so the KeyError has to come from
    // has_page_num. Unlike a splitter failure, this one leaves convert_whole_run as an exception.
    pages[1].has_page_num = false;
    LogCapture log;
    EXPECT_THROW(docmill::pages::convert_whole_run(pages, "/d/a.pdf", nullptr, settings("page"), services(false)),
                 common::KeyError);
}
