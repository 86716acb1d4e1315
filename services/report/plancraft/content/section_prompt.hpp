// The section prompt and its parts, as plain text functions: the search terms
// of a template, the de-duplicated search-results block, the earlier-sections
// block, the time context and the whole prompt of one subsection.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/datetime.hpp"
#include "common/json.hpp"
#include "services/report/plancraft/setup/report_limits.hpp"

namespace plancraft::content {

// ---- search terms ----

struct BusinessTerms {
    std::string service_name, industry, market_characteristic;
};

// The terms of the template's keywords: a "!" item gives its rest unchanged;
// any other item is filled by `format_keyword` and prefixed by each non-empty
// business value in turn (product, industry, market), never used alone.
// Duplicates are searched once: the first occurrence keeps its place.
std::vector<std::string> search_terms(const std::vector<std::string> &keywords, const BusinessTerms &business,
                                      const std::function<std::string(const std::string &)> &format_keyword);

// ---- search-results block ----

// The keys of one hit that the block reads; nullopt for a key the hit lacks.
struct HitFields {
    std::optional<common::Value> type, url, title, description, engine, content, source, score;
};

struct SearchBlock {
    std::vector<size_t> kept;  // indexes of the hits that survive de-duplication
    size_t web = 0, rag = 0;   // kept hits of type "web" and "rag"
    std::string text;          // "" when no hit survives
};

// De-duplication (a web hit by its url, any other by the first 200 code points
// of its content, one key set for both, empty keys dropped) and the block.
// A content that cannot be cut or a score that cannot take ".2f" raises the
// error Python would.
SearchBlock search_results_block(const std::vector<HitFields> &hits);

// ---- earlier sections ----

// "=== key ===\ntext\n\n" for each entry, in order.
std::string earlier_entries(const std::vector<std::pair<std::string, std::string>> &sections);

// Twice the code points of the earlier text above SUMMARY_THRESHOLD tokens
// (setup/report_limits.hpp) is summarised.

// The earlier-sections block for the recorded subsections ("" when none):
// whole, or above the threshold `summarize`'s summary; when `summarize` raises
// an ordinary error, `warn` gets "이전 섹션 요약 실패: <message>" and the block
// holds the last two subsections only.
std::string earlier_sections_block(const std::vector<std::pair<std::string, std::string>> &sections,
                                   const std::function<std::string(const std::string &)> &summarize,
                                   const std::function<void(const std::string &)> &warn);

// ---- time context and the prompt ----

struct TimeInfo {
    int year = 0, month = 0, quarter = 0, half = 0, next_year = 0;
    std::string planning_start, planning_period;
};

TimeInfo time_info_at(const common::datetime::DateTime &local);
// The local clock's reading (common/clock: tests hold it still).
TimeInfo time_info_now();
// The "time_info" record: keys in their fixed order.
common::Value time_info_record(const TimeInfo &info);

struct SectionPromptParts {
    TimeInfo time;
    std::string executive_summary;
    std::string context_prompt;
    std::string section, subsection;
    std::string formatted_prompt;  // the subsection's prompt filled from the business information
    std::string user_rules;        // "" when the user gave none
    std::string style_message;
    bool manpower = false;
    std::string project_name;
};

std::string section_prompt(const SectionPromptParts &parts);

}  // namespace plancraft::content
