/*
 * Runs small Markdown texts through the header splitter and compares each section's text and its
 * headings, dumped as JSON. Every case goes through one local helper, which builds a new splitter
 * with the page heading levels, so no state passes between texts. The cases cover nesting, fenced
 * code and texts without a body.
 */
#include "plugins/rag/docmill/chunking/markdown_header_splitter.hpp"

#include <gtest/gtest.h>

using docmill::chunking::MarkdownHeaderTextSplitter;
using docmill::chunking::MarkdownSection;
using docmill::chunking::page_header_levels;

namespace {

std::vector<MarkdownSection> split(const std::string &text) {
    return MarkdownHeaderTextSplitter(page_header_levels()).split_text(text);
}

}  // namespace

// A heading closes those of its own level and below: "# Second" drops "Sub B", so the level 3
// heading after it is recorded without a "Header 2". Four marks are plain text, and lines lose
// their outer blanks.
TEST(MarkdownHeaderSplitter, NestedHeadingsAreRecordedAndClosed) {
    auto out = split(
        "intro line\n"
        "# Title\n"
        "para one\n"
        "  line two  \n"
        "\n"
        "para two\n"
        "## Sub A\n"
        "a text\n"
        "### Deep\n"
        "deep text\n"
        "#### not a heading\n"
        "## Sub B\n"
        "b text\n"
        "#No blank is no heading\n"
        "# Second\n"
        "### Skipped level\n"
        "s text\n");
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0].page_content, "intro line");
    EXPECT_EQ(out[0].metadata, common::Value::object());
    EXPECT_EQ(out[1].page_content, "para one\nline two\n\npara two");
    EXPECT_EQ(out[1].metadata.dump(), R"({"Header 1":"Title"})");
    EXPECT_EQ(out[2].page_content, "a text");
    EXPECT_EQ(out[2].metadata.dump(), R"({"Header 1":"Title","Header 2":"Sub A"})");
    EXPECT_EQ(out[3].page_content, "deep text\n#### not a heading");
    EXPECT_EQ(out[3].metadata.dump(), R"({"Header 1":"Title","Header 2":"Sub A","Header 3":"Deep"})");
    EXPECT_EQ(out[4].page_content, "b text\n#No blank is no heading");
    EXPECT_EQ(out[4].metadata.dump(), R"({"Header 1":"Title","Header 2":"Sub B"})");
    EXPECT_EQ(out[5].page_content, "s text");
    EXPECT_EQ(out[5].metadata.dump(), R"({"Header 1":"Second","Header 3":"Skipped level"})");
}

// Inside a fence, of backticks or tildes, lines also keep their indent and blank lines stay.
TEST(MarkdownHeaderSplitter, FencedCodeIsNeverReadAsHeadings) {
    auto out = split(
        "# Code\n"
        "```python\n"
        "# a comment, not a heading\n"
        "\n"
        "    indented()\n"
        "```\n"
        "after\n"
        "~~~\n"
        "## still code\n"
        "~~~\n");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].page_content,
              "```python\n# a comment, not a heading\n\n    indented()\n```\nafter\n~~~\n## still code\n~~~");
    EXPECT_EQ(out[0].metadata.dump(), R"({"Header 1":"Code"})");
}

// A section needs some text of its own; lines of blanks do not count.
TEST(MarkdownHeaderSplitter, HeadingsAloneGiveNoPieces) {
    EXPECT_TRUE(split("# One\n## Two\n\n### Three\n   \n").empty());
    EXPECT_TRUE(split("").empty());
    // A bare marker is a heading with an empty text.
    auto out = split("#\ntext");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].metadata.dump(), R"({"Header 1":""})");
}
