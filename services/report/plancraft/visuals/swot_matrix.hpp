// _create_swot_matrix_dot: the SWOT items as one DOT graph whose single node
// holds the matrix as an HTML-like table.
#pragma once

#include <string>

#include "common/json.hpp"

namespace plancraft::visuals {

// One cell text: a list's texts (or a text's lines) trimmed, each after "- ",
// joined by two left-aligned breaks; any other value gives "". "&", "<" and ">"
// become entities so an item cannot break the label's markup ("&" first, so an
// entity already in an item is escaped again). A list element that is not text
// throws common::TypeError.
std::string format_items(const common::Value &items);

// The whole DOT text. Throws (common::KeyError for a missing quadrant,
// common::TypeError for a record or `strategies` that is not a map or an
// element that is not text); the caller logs and answers nothing.
std::string swot_matrix_dot(const common::Value &swot_data);

}  // namespace plancraft::visuals
