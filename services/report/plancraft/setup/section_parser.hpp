// Splitting an existing report's text into its sections: a line is a section
// header when it opens with a heading mark (a decimal digit, a Hangul
// syllable, "#", a capital Roman-numeral letter or a parenthesised label),
// and a section's text is every non-empty line up to the next header.
//
// The header rule is matched by hand, in one pass over the line, so that a
// long line can never send a backtracking engine into a slow search; the
// results are those of Python's `re` on the heading patterns (tests compare
// them with tables that Python itself wrote).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace plancraft::setup {

// The header text of `line` (trimmed first, Python's white space), or nullopt
// when the line is no section header. `line` is valid UTF-8.
std::optional<std::string> detect_section_header(std::string_view line);

// Header text -> section text, in the order each header was first stored; a
// header stored again keeps its place and takes the new text.
class ParsedSections {
  public:
    void store(const std::string &header, std::string text);
    const std::vector<std::pair<std::string, std::string>> &entries() const { return entries_; }
    size_t size() const { return entries_.size(); }

  private:
    std::vector<std::pair<std::string, std::string>> entries_;
    std::unordered_map<std::string, size_t> index_;
};

// Splits at line feeds only; each line is trimmed, header lines open a section,
// empty lines are dropped, lines before the first header are discarded, and a
// header without body lines leaves no entry. `content` is valid UTF-8.
ParsedSections parse_text_content(std::string_view content);

}  // namespace plancraft::setup
