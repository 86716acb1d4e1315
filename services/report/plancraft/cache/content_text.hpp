// A subsection's text artifact as the document writers read it: Python's `in`
// and `[]` on the parsed top-level value, and the stored `content` turned into
// the text whose lines become paragraphs.
#pragma once

#include <string>

#include "common/json.hpp"

namespace plancraft::cache {

// type(value).__name__ of a parsed JSON value: NoneType, bool, int, float,
// str, list, dict.
std::string json_type_name(const common::Value &value);

// `key in value`: a map's keys, a list's elements, a text's substrings; on a
// number, true, false or null common::TypeError "argument of type 'int' is not
// iterable" as Python says it.
bool json_contains(const common::Value &value, const std::string &key);

// `value[key]`: a map's member (common::KeyError when absent); a list or a
// text refuse a text index with Python's TypeError message.
const common::Value &json_item(const common::Value &value, const std::string &key);

// The text of `content`: a text unchanged; a list as its items' texts joined
// with "\n" (a map item as one-line JSON with non-ASCII kept, anything else as
// Python's str()); a map as JSON indented by two spaces with non-ASCII kept.
// Any other value is common::TypeError ("'int' object has no attribute
// 'split'": it cannot be cut into lines).
std::string content_text(const common::Value &content);

// The pieces of `text` cut at every "\n", each stripped of Python's white
// space, the empty ones left out: the paragraphs of a subsection.
std::vector<std::string> paragraph_lines(const std::string &text);

}  // namespace plancraft::cache
