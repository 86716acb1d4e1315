// The fact-update pass's text and data rules, without the host: the prompts,
// the priority order, the search queries of an item, the confidence gate and
// the replacement text. The pass itself (section_writer.hpp) runs them over
// the generator.
#pragma once

#include <string>
#include <vector>

#include "common/json.hpp"

namespace plancraft::content {

// The search-plan prompt over the subsection text.
std::string search_plan_prompt(const std::string &content);

// items.sort(key=lambda x: x["priority"]): stable, compared with Python's "<"
// (numbers by value with bool as 0/1, texts by code points, lists item by
// item); a missing priority, an element that is no map or two values that
// cannot be compared raise as Python does.
void sort_by_priority(std::vector<common::Value> &items);

// The queries of one item in the order base, English, secondary, with `year`
// the current year. A keyword list given as one text counts as one keyword.
std::vector<std::string> fact_queries(const common::Value &item, int year);

// The update prompt of an item with its search text (KeyError for a missing
// original_text, context or info_type).
std::string update_prompt(const common::Value &item, const std::string &latest_data);

// answer and answer.get("confidence", 0) > 0.7, for an answer that is a map
// or falsy; a confidence that is no number raises TypeError.
bool confidence_passes(const common::Value &answer);

// "<updated_text> (출처: <source>, <date>)" (KeyError for a missing entry).
std::string replacement_text(const common::Value &answer);

// The review prompt over the working text.
std::string review_prompt(const std::string &style_rules, const std::string &text);

// The review call's schema: type, properties, required, in that order.
common::Value review_schema();

// An entry of the item in a prompt or log line (KeyError when absent).
std::string item_text(const common::Value &item, const char *key);

}  // namespace plancraft::content
