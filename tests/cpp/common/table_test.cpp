/*
 * Checks the table type: the text form of cells, positional labels, promotion of a row to labels,
 * removal of empty rows and columns, Markdown output and the renaming of repeated labels. Each
 * test builds its own small tables in memory, so the tests share no state and can run in any
 * order. The editing methods change the table in place, so the expectations after each call depend
 * on the calls before it. Cells are mostly compared through str(), which checks their text and not
 * the type they hold.
 */
#include "common/table.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"

namespace {

using common::table::Cell;
using common::table::Missing;
using common::table::Table;

TEST(TableCell, TextFormsFollowPythonStr) {
    // Only the date is set, and the expected text ends in 00:00:00, so the time fields have to
    // start at zero.
    common::datetime::DateTime day;
    day.year = 2024;
    day.month = 1;
    day.day = 15;
    // The held type is spelled out because it decides the text: the integer 2023 prints bare,
    // while the double 2.0 keeps its ".0".
    const std::pair<Cell, std::string> cases[] = {
        {Cell(int64_t{2023}), "2023"}, {Cell(1.5), "1.5"},       {Cell(2.0), "2.0"},
        {Cell(0.0578), "0.0578"},      {Cell(1e-05), "1e-05"},   {Cell(true), "True"},
        {Cell(std::string("x")), "x"}, {Cell(Missing{}), "nan"}, {Cell(day), "2024-01-15 00:00:00"},
        {Cell(int64_t{-7}), "-7"},
    };
    for (const auto &[cell, text] : cases) EXPECT_EQ(common::table::str(cell), text);
}

// Labels are positional when they equal 0, 1, 2 and so on by value, as in Python where 0.0 == 0
// and True == 1. Labels starting at 1 fail, the text "0" is not the number 0, and a table without
// labels passes.
TEST(TableCell, PositionalLabelsCompareByValue) {
    EXPECT_TRUE(Table::positional(3, {}).has_positional_labels());
    EXPECT_TRUE(Table({Cell(0.0), Cell(true), Cell(int64_t{2})}, {}).has_positional_labels());
    EXPECT_FALSE(Table({Cell(int64_t{1}), Cell(int64_t{2})}, {}).has_positional_labels());
    EXPECT_FALSE(Table({Cell(std::string("0"))}, {}).has_positional_labels());
    EXPECT_TRUE(Table().has_positional_labels());
}

TEST(Table, PromotionStripsTheFirstRowIntoLabels) {
    Table t = Table::positional(3, {{Cell(std::string(" 지역")), Cell(std::string("수량 ")), Cell(int64_t{2024})},
                                    {Cell(std::string("서울")), Cell(int64_t{3}), Cell(std::string(""))}});
    t.promote_first_row();
    ASSERT_EQ(t.num_rows(), 1u);
    EXPECT_EQ(common::table::str(t.labels()[0]), "지역");
    EXPECT_EQ(common::table::str(t.labels()[1]), "수량");
    EXPECT_EQ(common::table::str(t.labels()[2]), "2024");
    // With no row to take labels from, promotion throws instead of leaving a table without labels.
    Table empty = Table::positional(2, {});
    EXPECT_THROW(empty.promote_first_row(), common::ValueError);
}

TEST(Table, CleaningKeepsBlanksAndZeros) {
    Table t({Cell(std::string("a")), Cell(std::string("b")), Cell(std::string("c"))},
            {{Cell(std::string("")), Cell(Missing{}), Cell(std::string(""))},     // empty: goes
             {Cell(std::string(" ")), Cell(Missing{}), Cell(std::string(""))},    // a blank is content
             {Cell(int64_t{0}), Cell(std::string("")), Cell(std::string(""))}});  // so is 0
    t.drop_empty_rows();
    ASSERT_EQ(t.num_rows(), 2u);
    EXPECT_TRUE(common::table::is_empty_text(t.rows()[0][1]));  // missing became ""
    // Of the two rows left, columns b and c hold only empty text and go; a stays because of its
    // blank and its 0.
    t.drop_empty_columns();
    ASSERT_EQ(t.num_columns(), 1u);
    EXPECT_EQ(common::table::str(t.labels()[0]), "a");

    // Once the last row is gone no column has content, so the labels are dropped too and the
    // Markdown is empty.
    Table no_rows({Cell(std::string("a"))}, {{Cell(std::string(""))}});
    no_rows.drop_empty_rows();
    no_rows.drop_empty_columns();
    EXPECT_EQ(no_rows.num_columns(), 0u);
    EXPECT_EQ(no_rows.to_markdown(), "");
}

TEST(Table, MarkdownPadsByCodePointsAndAlignsNumbers) {
    // 서울특별시 sets the first column's width at 5 code points, so 지역 gets three blanks of padding.
    // The backslash that escapes the pipe counts as well: a\|b is 4 wide and gets one. The numeric
    // column is aligned right, marked by the colon at the end of its rule.
    Table t({Cell(std::string("지역")), Cell(std::string("수량"))},
            {{Cell(std::string("서울특별시")), Cell(int64_t{12})}, {Cell(std::string("a|b")), Cell(1.5)}});
    EXPECT_EQ(t.to_markdown(),
              "| 지역    |  수량 |\n"
              "|:------|----:|\n"
              "| 서울특별시 |  12 |\n"
              "| a\\|b  | 1.5 |");
}

TEST(Table, MarkdownOfAHeaderOnlyTableAndLineBreaks) {
    Table header_only({Cell(std::string("a"))}, {});
    EXPECT_EQ(header_only.to_markdown(), "| a   |\n|:----|");
    // The pair \r\n becomes a single blank, since a line break inside a cell would end the
    // Markdown row.
    Table broken({Cell(std::string("note"))}, {{Cell(std::string("one\r\ntwo"))}});
    EXPECT_EQ(broken.to_markdown(), "| note    |\n|:--------|\n| one two |");
}

// In the fourth case the second a becomes a.1, so the a.1 that follows is itself a repeat and
// becomes a.1.1; the last a then gets a.2.
TEST(TableLabels, RepeatsAreCountedApartAsTableReadersDo) {
    struct Case {
        std::vector<std::string> in, out;
    };
    const std::vector<Case> cases = {
        {{"a", "b", "c"}, {"a", "b", "c"}},         {{"a", "a", "a"}, {"a", "a.1", "a.2"}},
        {{"a", "a.1", "a"}, {"a", "a.1", "a.1.1"}}, {{"a", "a", "a.1", "a"}, {"a", "a.1", "a.1.1", "a.2"}},
        {{"", "", "x"}, {"", ".1", "x"}},
    };
    for (const auto &c : cases) {
        // The namer remembers the labels it has seen, so each case needs a fresh one and the
        // labels must be fed from left to right.
        common::table::LabelNamer namer;
        std::vector<std::string> got;
        for (const auto &label : c.in) got.push_back(namer.rename(label).value_or(label));
        EXPECT_EQ(got, c.out) << testing::PrintToString(c.in);
    }
}

// The row is refused in the constructor: two cells under one label throw before a table exists.
TEST(Table, RowsMustMatchTheLabels) {
    EXPECT_THROW(Table({Cell(std::string("a"))}, {{Cell(int64_t{1}), Cell(int64_t{2})}}), common::ValueError);
}

}  // namespace
