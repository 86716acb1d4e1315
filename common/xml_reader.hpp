// XML parsing for documents from outside (office archives): pugixml with no
// DOCTYPE processing, so no external or user-defined entity is ever expanded;
// only the five predefined and numeric character references are.
#pragma once

#include <functional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

namespace common::xml {

// Whitespace-only character data is kept when it is an element's only content
// (a space in a run of its own) and dropped beside child elements (indentation).
// Throws common::ValueError with the parser's description and offset.
pugi::xml_document parse(std::string_view text);

// A node's name without its namespace prefix ("w:p" -> "p").
std::string_view local_name(const pugi::xml_node &node);

// The value of the first namespaced attribute ("prefix:local") with this local
// name; "" when there is none. An office part's "r:id" is read this way, since
// some elements carry a plain "id" beside it.
std::string prefixed_attribute(const pugi::xml_node &node, std::string_view local);

// Calls `fn` for every element below `root` (document order) whose local name is `name`.
void for_each_element(const pugi::xml_node &root, std::string_view name,
                      const std::function<void(const pugi::xml_node &)> &fn);

}  // namespace common::xml
