// _normalize_rerirova_content: a document result of any shape (text, a
// result map, a list of chunks) flattened into the one plain text the
// platform's graph job takes as input.
#pragma once

#include <string>

#include "common/json.hpp"

namespace docmill::graph {

// Never fails. A map item of a list input whose `text` entry is empty
// contributes an empty piece (the list input drops no piece).
std::string normalize_rerirova_content(const common::Value &text_content);

}  // namespace docmill::graph
