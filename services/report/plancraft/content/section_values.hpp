// What the subsection steps do with JSON values as Python does with the same
// data: the kind's name, len(), iteration, str() of a value in a prompt, the
// report's JSON text, and a project cache file read as json.load reads it.
#pragma once

#include <string>
#include <vector>

#include "common/json.hpp"

namespace plancraft::content {

// type(v).__name__ of the Python value: NoneType, bool, int, float, str, list, dict.
std::string kind_name(const common::Value &v);

// len(v): items of a list, keys of a dict, code points of a text; TypeError otherwise.
size_t py_len(const common::Value &v);

// for x in v: a list's items, a dict's keys, a text's characters; TypeError
// "'<kind>' object is not iterable" otherwise.
std::vector<common::Value> py_iter(const common::Value &v);

// A value inside a prompt: text unchanged, anything else as str() shows it.
std::string plain(const common::Value &v);

// json.dumps(v, ensure_ascii=False, indent=2)
std::string json_text(const common::Value &v);

// v.get(...) on a value that is no dict fails as Python's attribute lookup does.
[[noreturn]] void no_get(const common::Value &v);

// open(path, encoding="utf-8") and json.load: a missing or unreadable file,
// bytes that are not UTF-8, a byte-order mark, malformed JSON and nesting past
// the limit all fail with Python's message.
common::Value read_json_file(const std::string &path);

}  // namespace plancraft::content
