// The slide layout choice and the slide text cut, against tables of cases.
#include "services/report/plancraft/output/deck_layout.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.hpp"
#include "services/report/plancraft/output/deck_builder.hpp"

namespace plancraft::output {
namespace {

// A text of `length` code points: Hangul syllables, so bytes and code points differ.
std::string hangul(size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) out += "가";
    return out;
}

// A text of `length` code points whose first `bullets` lines begin with a
// bullet after some indentation; the rest of the length is plain letters.
std::string with_bullets(size_t length, size_t bullets) {
    std::string out;
    for (size_t i = 0; i < bullets; ++i) out += i % 2 ? "  - 항목\n" : "\u2022 항목\n";
    size_t used = common::text::cp_len(out);
    return out + std::string(length - used, 'x');
}

std::string letters(size_t n, char c = 'A') { return std::string(n, c); }

struct LayoutCase {
    size_t length;
    bool image;
    TableShape table;
    size_t bullets;
    const char *expected;
};

TableShape table(size_t rows, size_t cols) { return {true, rows, cols}; }

TEST(SelectOptimalLayout, WorkedExamplesAndBoundaries) {
    const LayoutCase cases[] = {
        // the worked examples
        {0, false, {}, 0, "basic"},
        {0, true, {}, 0, "large_image"},
        {0, false, table(10, 3), 0, "large_table"},
        {150, true, {}, 0, "large_image"},
        {450, true, {}, 0, "image_left"},
        {320, true, table(2, 2), 0, "large_table"},
        {150, false, table(5, 8), 0, "text_small_table"},
        {150, false, table(6, 2), 0, "large_table"},
        {450, false, table(6, 4), 0, "text_small_table"},
        {450, false, table(6, 5), 0, "text_large_table"},
        {450, false, table(7, 4), 0, "text_large_table"},
        {800, false, table(1, 2), 0, "text_large_table"},
        {299, false, {}, 9, "basic"},
        {599, false, {}, 3, "two_column"},
        {599, false, {}, 2, "basic"},
        {650, false, {}, 5, "three_column"},
        {650, false, {}, 4, "two_column"},
        // figure only: 199/200, 499/500 (500 and more keep image_left)
        {199, true, {}, 0, "large_image"},
        {200, true, {}, 0, "image_left"},
        {499, true, {}, 0, "image_left"},
        {500, true, {}, 0, "image_left"},
        // figure and table: 299/300 whatever the table
        {299, true, table(50, 9), 0, "text_small_table"},
        {300, true, table(0, 1), 0, "large_table"},
        // table only, text under 200: 5/6 data rows; a header-only table
        {199, false, table(5, 20), 0, "text_small_table"},
        {199, false, table(6, 1), 0, "large_table"},
        {0, false, table(0, 3), 0, "text_small_table"},
        // table only, 200 to 499: 4/5 columns, 6/7 rows; 500 always large
        {200, false, table(6, 4), 0, "text_small_table"},
        {499, false, table(6, 5), 0, "text_large_table"},
        {499, false, table(7, 1), 0, "text_large_table"},
        {500, false, table(0, 1), 0, "text_large_table"},
        // text only: 299/300, 599/600
        {300, false, {}, 3, "two_column"},
        {300, false, {}, 2, "basic"},
        {600, false, {}, 4, "two_column"},
        {600, false, {}, 5, "three_column"},
        {600, false, {}, 0, "two_column"},
    };
    for (const auto &c : cases) {
        std::string content = c.bullets ? with_bullets(c.length, c.bullets) : hangul(c.length);
        ASSERT_EQ(common::text::cp_len(content), c.length);
        EXPECT_EQ(select_optimal_layout(content, c.image, c.table), c.expected)
            << c.length << " chars, image " << c.image << ", rows " << c.table.rows << " cols " << c.table.cols
            << ", bullets " << c.bullets;
    }
}

TEST(SelectOptimalLayout, BulletCounting) {
    struct Case {
        const char *text;
        size_t bullets;
    };
    const Case cases[] = {
        {"\u2022 a\n- b\n  - c\n\t\u2022 d", 4},         // markers after blanks and tabs count
        {"* a\n1. b\n\u00b7 c\n\u2013 d\n\u2014 e", 0},  // asterisk, digits, middle dot, dashes do not
        {"- a\r\n- b\r\n\r\n- c\r\n", 3},                // CR LF lines: the CR goes with the strip
        {"\n\n   \n- a", 1},                             // blank lines never count
        {"-5% 감소\n\u3000- 전각 공백 뒤", 2},           // a minus sign is a hyphen; U+3000 is stripped
        {"\u00a0\u2022 a\n\u0085- b\n\u001c- c", 3},     // Python's strip() white space
    };
    for (const auto &c : cases) EXPECT_EQ(bullet_count(c.text), c.bullets) << c.text;
}

TEST(SelectOptimalLayout, LineBreaksCountTowardsTheLength) {
    // 295 visible characters on 6 lines (5 line feeds) count 300.
    auto text_of_lines = [](size_t visible) {
        std::string text = "- " + letters(10) + "\n- " + letters(10) + "\n- " + letters(10);
        size_t rest = visible - 36;
        return text + "\n" + letters(rest / 3) + "\n" + letters(rest / 3) + "\n" + letters(rest - 2 * (rest / 3));
    };
    ASSERT_EQ(common::text::cp_len(text_of_lines(295)), 300u);
    EXPECT_EQ(select_optimal_layout(text_of_lines(295), false, {}), "two_column");
    EXPECT_EQ(select_optimal_layout(text_of_lines(294), false, {}), "basic");
}

using Chunks = std::vector<std::string>;

TEST(SplitTextIntoChunks, WorkedExamples) {
    EXPECT_EQ(split_text_into_chunks("one\ntwo", 200), (Chunks{"one\ntwo"}));
    EXPECT_EQ(split_text_into_chunks("Plan overview\nWe sell tea. Prices rise! Why now? Demand grows.\n\nEnd", 20),
              (Chunks{"Plan overview", "We sell tea.", "Prices rise!\nWhy now?", "Demand grows.\n\nEnd"}));
    EXPECT_EQ(split_text_into_chunks("Short line\n" + letters(25) + ". Tail part", 10),
              (Chunks{"Short line", letters(10), letters(10), letters(5) + ".", "Tail part"}));
    EXPECT_EQ(split_text_into_chunks(letters(36), 10), (Chunks{letters(10), letters(10), letters(10), letters(6)}));
    EXPECT_EQ(split_text_into_chunks(letters(40), 20), (Chunks{letters(20), letters(20)}));
    EXPECT_EQ(split_text_into_chunks("We grow. We hire. ", 12), (Chunks{"We grow.", "We hire.\n"}));
}

TEST(SplitTextIntoChunks, EdgeCases) {
    EXPECT_EQ(split_text_into_chunks("", 200), Chunks{});
    EXPECT_EQ(split_text_into_chunks("   ", 200), Chunks{"   "});
    // a line of exactly chunk_size stays whole; one more character spills one
    EXPECT_EQ(split_text_into_chunks(hangul(200), 200), Chunks{hangul(200)});
    EXPECT_EQ(split_text_into_chunks(hangul(201), 200), (Chunks{hangul(200), hangul(1)}));
    // a leading line feed: the first chunk begins with an empty line
    EXPECT_EQ(split_text_into_chunks("\nabc", 200), Chunks{"\nabc"});
    // a decimal point splits nothing; the line is cut by size alone
    std::string decimal = "매출이 3.5% 증가" + letters(20);
    EXPECT_EQ(split_text_into_chunks(decimal, 10).front(), common::text::cp_slice(decimal, 0, 10));
    // a run of marks stays whole; full-width marks do not split
    EXPECT_EQ(split_text_into_chunks("Wow!! Next one。 here", 8), (Chunks{"Wow!!", "Next one", "。 here"}));
    // sentences of one long line share a chunk joined by a line feed
    EXPECT_EQ(split_text_into_chunks("가나다. 라마바. 사아자차카타", 8), (Chunks{"가나다.\n라마바.", "사아자차카타"}));
    // Python white space after the mark (U+3000, NBSP) splits too
    EXPECT_EQ(split_text_into_chunks("abc.\u3000def.\u00a0ghi", 5), (Chunks{"abc.", "def.", "ghi"}));
    // blanks only, longer than a chunk: cut by size
    EXPECT_EQ(split_text_into_chunks(std::string(7, ' '), 3), (Chunks{"   ", "   ", " "}));
    // a CR stays in its paragraph and counts
    EXPECT_EQ(split_text_into_chunks("ab\r\ncd", 3), (Chunks{"ab\r", "cd"}));
}

TEST(SplitTextIntoChunks, EveryChunkHoldsAtMostChunkSizeCharactersOfText) {
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "문장 " + std::to_string(i) + "번은 조금 길게 씁니다. " + (i % 7 == 0 ? "\n\n" : "");
    for (size_t size : {1u, 7u, 50u, 200u}) {
        Chunks chunks = split_text_into_chunks(text, size);
        ASSERT_FALSE(chunks.empty());
        for (size_t i = 0; i < chunks.size(); ++i) {
            size_t feeds = 0;
            for (char c : chunks[i]) feeds += c == '\n';
            EXPECT_LE(common::text::cp_len(chunks[i]) - feeds, size) << i;
            if (i > 0) EXPECT_FALSE(common::text::starts_with(chunks[i], "\n")) << i;
        }
    }
}

TEST(SubsectionTitle, LeadingZeroDroppedAndTheTenthOnByValue) {
    // From "10" on the order's value: dropping the first character would give
    // "0) " and repeat the numbers of the first ten subsections.
    const std::pair<const char *, const char *> cases[] = {
        {"01", "1) 개요"}, {"09", "9) 개요"}, {"10", "10) 개요"}, {"12", "12) 개요"}, {"100", "100) 개요"}};
    for (const auto &[order, title] : cases) EXPECT_EQ(subsection_title(order, "개요"), title) << order;
}

}  // namespace
}  // namespace plancraft::output
