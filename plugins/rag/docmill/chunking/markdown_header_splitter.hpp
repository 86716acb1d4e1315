// The markdown-header splitter of the chunking facility: cuts a markdown text
// into the sections that its headings open, and records in each section's
// metadata the texts of the headings that enclose it. Plain C++ (no Python).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace docmill::chunking {

// One heading level: the marker that opens a heading line ("#", "##" ...) and
// the metadata key its text is recorded under ("Header 1" ...).
struct HeaderLevel {
    std::string marker;
    std::string name;
};

// One section: its text and its own metadata map (the enclosing headings'
// keys, shallowest first).
struct MarkdownSection {
    std::string page_content;
    common::Value metadata;
};

class MarkdownHeaderTextSplitter {
  public:
    // Levels shallowest first: a heading closes every open heading of its own
    // level and deeper. common::ValueError for an empty marker.
    explicit MarkdownHeaderTextSplitter(std::vector<HeaderLevel> levels);

    // The sections in text order. A heading line is a line whose trimmed text
    // starts with a marker followed by a blank or nothing ("####" opens no
    // "#"-level heading); heading lines stay out of the section texts. Lines
    // inside a fenced code block (``` or ~~~ up to the same fence) are never
    // headings and keep their indentation; other lines are trimmed, blank lines
    // separate paragraphs (joined by one blank line), the lines of one
    // paragraph are joined by line breaks. A section with no text gives no
    // piece, so a text of headings alone gives none.
    std::vector<MarkdownSection> split_text(std::string_view text) const;

  private:
    std::vector<HeaderLevel> levels_;
};

// "#", "##", "###" as "Header 1", "Header 2", "Header 3": the levels the page
// conversions cut at.
const std::vector<HeaderLevel> &page_header_levels();

}  // namespace docmill::chunking
