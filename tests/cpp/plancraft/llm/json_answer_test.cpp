#include "services/report/plancraft/llm/json_answer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using plancraft::llm::collapse_blank_lines;
using plancraft::llm::filter_leading_lines;
using plancraft::llm::remove_keyword_lines;

struct Case {
    std::string in, out;
};

TEST(KeywordLines, RemovesWholeKeywordLinesAndTheBlankRunAfter) {
    const std::vector<Case> cases = {
        {"type\n{}", "{}"},
        {"type  \n\n\n  {}", "  {}"},         // blank lines go, the next line's indent stays
        {"type", ""},                         // keyword at the very end
        {"type   ", ""},                      // trailing white space reaches the end
        {"  type\n{}", "  type\n{}"},         // indented: kept
        {"types\n{}", "types\n{}"},           // longer word: kept
        {"type x\n{}", "type x\n{}"},         // more on the line: kept
        {"nullable\nnull\n$ref\n{}", "{}"},   // prefixes of one another, and "$"
        {"a\ntype\nb", "a\nb"},               // only from a line start
        {"type\t\u00a0x", "type\t\u00a0x"},   // white space without a line feed before a word
        {"type \u3000\n\u3000x", "\u3000x"},  // Unicode white space counts
    };
    for (const auto &c : cases) EXPECT_EQ(remove_keyword_lines(c.in), c.out) << c.in;
}

TEST(LineFilter, FiltersOnlyBeforeTheFirstBrace) {
    const std::vector<Case> cases = {
        {"object\n\n  items \nnote\n{\n\ntype\n}", "note\n{\n\ntype\n}"},
        {"Type\n{}", "Type\n{}"},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(filter_leading_lines(c.in), c.out) << c.in;
}

TEST(BlankLines, CollapsesFromFirstToLastLineFeedOfARun) {
    const std::vector<Case> cases = {
        {"a\n\nb", "a\nb"},        {"a \n \n \nb", "a \nb"}, {"a\n  b", "a\n  b"},
        {"a\n \t\n  b", "a\n  b"}, {"\n\n", "\n"},           {"a\n", "a\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(collapse_blank_lines(c.in), c.out) << c.in;
}

TEST(Scanners, StayLinearOnLongHostileRuns) {
    std::string hostile;
    for (int i = 0; i < 200000; ++i) hostile += "type \t";
    EXPECT_EQ(remove_keyword_lines(hostile).size(), hostile.size());
    std::string spaces(1 << 20, ' ');
    EXPECT_EQ(collapse_blank_lines("\n" + spaces + "x"), "\n" + spaces + "x");
}

}  // namespace
