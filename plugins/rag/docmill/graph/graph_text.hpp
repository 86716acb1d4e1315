// The text rules every graph-context step shares: the text form of an
// artifact value, the search-text normal form, the query terms, the
// graph-context switch and the base name of a file-name text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace docmill::graph {

using common::Value;

// str(value) as Python prints a decoded artifact value: text unchanged,
// None/True/False, integers as digits, floats by repr (nan, inf), lists and
// maps in Python's literal form.
std::string text_form(const Value &value);

// _normalize_rerirova_search_text on text: lower-cased, then only 0-9, a-z
// and Hangul syllables kept.
std::string normalize_search_text(std::string_view text);
// The same on any value: empty for an empty value, else of its text form.
std::string normalize_search_value(const Value &value);

// The distinct runs of [A-Za-z0-9가-힣] of at least two characters, lower-cased,
// in the order they first occur (the order never changes a score).
std::vector<std::string> query_terms(std::string_view query);

// The settings' `enable_rerirova` as the lookups read it: absent is off; a text
// is on when lower-cased it is one of true/yes/1/on/async; anything else by truth.
bool graph_switch_on(const Value &settings);

// The text after the last "/" (all of it without one; empty after a trailing "/").
std::string_view base_name(std::string_view text);

}  // namespace docmill::graph
