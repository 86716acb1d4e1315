// What the section writer does to a model answer before it becomes a
// subsection's text: the text of an answer that came without its "content"
// field, the removal of headings that repeat the section, subsection or
// product name, and the clean-up of stray JSON punctuation and blank runs.
#pragma once

#include <string>

#include "common/json.hpp"

namespace plancraft::content {

// extract_text_content: every non-empty text of the answer at any depth, in
// document order (map entries in answer order), joined with a blank line;
// numbers, booleans, nulls and keys give nothing. Nesting past
// common::NESTING_DEPTH_MAX raises RecursionError.
std::string extract_text_content(const common::Value &answer);

// _remove_section_headers over names already in text form: the six heading
// patterns of the section `section` / subsection `subsection`, then, when
// `product` is not empty, the five of the product name, each applied to the
// text the earlier ones left, caseless (Unicode), "^" at the text's start only.
// Every name is matched literally. With an empty subsection name the two
// patterns of that name alone are skipped (they would take every colon to the
// end of its line and every line feed).
std::string remove_section_headers(const std::string &content, const std::string &section,
                                   const std::string &subsection, const std::string &product);

// The clean-up after header removal, in this order: every "{", "}", "[" and
// "]" goes; a double-quoted run (at least one character, line feeds included)
// followed by optional white space and a colon goes; a white-space run holding
// three or more line feeds has the part from its first to its last line feed
// replaced by two line feeds. Each step is one linear scan.
std::string clean_answer(const std::string &content);

}  // namespace plancraft::content
