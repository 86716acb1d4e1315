// The market step of a subsection: the project's target-market record
// (000_target_market.json, analysed and written when absent or empty), its
// repair when it arrives as text or as the wrong kind, and the rewrite of the
// subsection from a briefing of it.
#pragma once

#include <string>

#include "common/json.hpp"
#include "services/report/plancraft/content/section_frame.hpp"

namespace plancraft::content {

inline constexpr const char *TARGET_MARKET_FILE = "000_target_market.json";

// The records that stand in for a record that is unreadable text (parse
// failure) or of the wrong kind.
common::Value market_default(bool parse_failure);

// True for the two fallback records of the target-market analysis: a failed
// analysis serves its subsection but is never stored for later jobs.
bool is_analysis_fallback(const common::Value &record);

// The market briefing with its closing instruction and the first-pass text.
// `list_form` for the "ollama" provider. Fails as the Python reading of an
// unexpected record does (a record that is no dict, a segment that is no dict,
// a region item that is no text).
std::string market_briefing(const common::Value &record, bool list_form, const std::string &first_pass);

void run_market_step(StepState &s);

}  // namespace plancraft::content
