// Which report sections may be generated at the same time: the references
// that a section's prompts make to other sections ("… 섹션에서", "… 섹션의",
// "… 섹션에" and {generated_sections[…]} placeholders), a generation-wise
// topological order of the sections, and that order cut into groups of at
// most three sections with no member referring to another.
//
// The reference rules are matched by hand in one linear pass (the obvious
// regular expression backtracks without end on long prompts); the results
// are those of Python's `re` on the original patterns, which the tests check
// on generated texts.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plancraft::setup {

// Section-name references: for each match, left to right without overlap, the
// words before "섹션" + (에서|의|에). `prompt` is valid UTF-8.
std::vector<std::string> section_name_references(std::string_view prompt);

// Placeholder references: for each "{generated_sections", the word characters
// of a following "[?word?]" bracket, else "".
std::vector<std::string> placeholder_references(std::string_view prompt);

// Both, name references first: one section's entry in the dependency map.
std::vector<std::string> find_references(std::string_view combined_prompt);

struct SectionGroups {
    std::vector<std::vector<std::string>> groups;
    bool cycle = false;  // the references form a cycle: template order was used
};

// `sections`: the section names in template order. `dependencies`: each
// section with its references, in the dependency map's order. A reference
// that names no section is ignored; a section named only in `dependencies`
// joins the graph after the others.
SectionGroups group_sections(const std::vector<std::string> &sections,
                             const std::vector<std::pair<std::string, std::vector<std::string>>> &dependencies);

}  // namespace plancraft::setup
