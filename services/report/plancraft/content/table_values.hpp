// Python's reading of the record values that the chart and table stages test:
// what len(), `in`, iteration, `==`, `<`, v[key], v.get() and ", ".join() do
// on a parsed answer or a template's table schema, failures included, since
// the stages' checks report those failures in Python's own words (a number
// has no len(), a text indexed by a key is refused, ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"

namespace plancraft::content::py_like {

using common::Value;

// An attribute missing on a value ('list' object has no attribute 'get').
struct AttributeError : common::Error {
    using common::Error::Error;
};

// type(v).__name__ of the Python value a record value stands for.
std::string type_name(const Value &v);

// len(v): code points of a text, elements of a list, keys of a map; anything
// else is TypeError "object of type 'int' has no len()".
std::size_t len(const Value &v);

// a == b: numbers by value (2 == 2.0, True == 1), texts exactly, lists
// element by element, maps by their entries whatever their order.
bool equal(const Value &a, const Value &b);

// item in container: a list's elements by ==, a text's substrings (a text
// item only), a map's keys; the TypeErrors Python raises otherwise.
bool contains(const Value &container, const Value &item);

// What iterating v yields: a list's elements, a text's characters, a map's
// keys; TypeError "'int' object is not iterable" otherwise.
std::vector<Value> items(const Value &v);

// v[key] for a text key: a map's entry (KeyError "'key'" when absent), the
// TypeErrors of a list or a text, "'int' object is not subscriptable".
const Value &at(const Value &v, const std::string &key);

// v.get(key, fallback) (a present null stays null); AttributeError when v is
// not a map.
Value get(const Value &v, const std::string &key, const Value &fallback = nullptr);

// count < limit and count > limit for a limit of any kind: numbers (True is
// 1), anything else TypeError "'<' not supported between instances of 'int'
// and 'str'".
bool less(std::int64_t count, const Value &limit);
bool greater(std::int64_t count, const Value &limit);

// sep.join(v): the items of v, each of which must be a text
// ("sequence item 0: expected str instance, int found").
std::string join(const Value &v, std::string_view sep);

}  // namespace plancraft::content::py_like
