// The competitor step of a subsection: the job's competitor record
// (000_competitors.json, only read) turned into the real company names and a
// block of details, wrapped in the provider's instruction text, and the
// subsection rewritten from it.
#pragma once

#include <string>

#include "common/json.hpp"
#include "services/report/plancraft/content/section_frame.hpp"

namespace plancraft::content {

inline constexpr const char *COMPETITORS_FILE = "000_competitors.json";

// The detail record of one competitor entry; defaults stand in only for missing keys.
common::Value competitor_detail(const common::Value &entry);

// The whole rewrite prompt (instruction, then "\n\n" and the current text)
// from the stored record's "competitors" list. `short_form` for "ollama".
// An entry that is no dict, lacks "company" or names it with no text fails.
std::string competitor_prompt(const common::Value &competitors, bool short_form, const std::string &current);

void run_competitor_step(StepState &s);

}  // namespace plancraft::content
