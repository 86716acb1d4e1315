// Table text for retrieval: frames from sequence, map and single-value rows.
#include "plugins/rag/docmill/processor/extract/table_text.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"

namespace {

using namespace docmill::extract;

// Checks the text a table becomes for retrieval by comparing whole strings: a line of labels, a
// line of dashes, then one line per row. The helpers each build rows of one kind, and a
// default-built cell stands for a missing value. Sequence rows are labelled 0, 1, 2 by position,
// map rows by their keys.
TableRow seq(std::vector<TableCell> cells) { return {TableRow::Kind::SEQUENCE, std::move(cells), {}}; }
TableRow map(std::vector<std::pair<std::string, TableCell>> entries) {
    return {TableRow::Kind::MAP, {}, std::move(entries)};
}
TableRow scalar(TableCell c) { return {TableRow::Kind::SCALAR, {std::move(c)}, {}}; }
TableCell t(const char *s) { return TableCell::of(s); }
const TableCell MISSING{};

TEST(TableText, Shapes) {
    struct Case {
        const char *name;
        std::vector<TableRow> rows;
        std::string expected;
    };
    // The dash line counts characters, not bytes: "이름 | age | city" has 15 and gets 15 dashes. A
    // line feed in a cell becomes a space, while a carriage return in a cell and a line feed in a
    // label stay.
    const std::vector<Case> cases = {
        {"no rows", {}, "\n\n"},
        {"two by two", {seq({t("a"), t("b")}), seq({t("c"), t("d")})}, "0 | 1\n-----\na | b\nc | d"},
        {"ragged rows padded",
         {seq({t("1"), t("2"), t("3")}), seq({t("4")})},
         "0 | 1 | 2\n---------\n1 | 2 | 3\n4 |  | "},
        {"missing cell", {seq({t("x"), MISSING, t("z")})}, "0 | 1 | 2\n---------\nx |  | z"},
        {"line breaks in cells only", {map({{"a\nb", t("line\none\r")}})}, "a\nb\n---\nline one\r"},
        {"maps: union of labels in first-seen order",
         {map({{"이름", t("홍길동")}, {"age", t("30")}}), map({{"city", t("서울")}, {"이름", t("김")}})},
         "이름 | age | city\n---------------\n홍길동 | 30 | \n김 |  | 서울"},
        {"Unnamed labels print empty",
         {map({{"Unnamed: 0", t("1")}, {"v", t("2")}, {"xUnnamed", t("3")}})},
         " | v | \n-------\n1 | 2 | 3"},
        {"single values form column 0", {scalar(t("only")), scalar(MISSING)}, "0\n-\nonly\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_table_for_rag(c.rows), c.expected);
    }
}

// Sequence rows cannot share a table with map or single-value rows: the call throws instead of
// returning a partial table.
TEST(TableText, RowsThatMakeNoFrame) {
    EXPECT_THROW(format_table_for_rag({seq({t("a")}), map({{"k", t("v")}})}), common::ValueError);
    EXPECT_THROW(format_table_for_rag({seq({t("a")}), scalar(t("b"))}), common::ValueError);
}

}  // namespace
