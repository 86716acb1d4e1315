// _save_section_data: one finished subsection into the project cache folder:
// the frame (document folder, block order and gates) and the content, chart,
// table, Graphviz and Mermaid blocks. Every JSON and CSV file is written whole
// through a temporary name and a rename, so a failed save never leaves a
// truncated file for a later reload.
#pragma once

#include <string>

#include "services/report/plancraft/cache/report_object.hpp"

namespace plancraft::cache {

struct SaveArgs {
    HostRef section, subsection, cache_paths;  // as the caller passed them
    std::string section_text, subsection_text;
};

// The artifact blocks in their order: the key that opens each, and its kind
// (the sequence key's last part and the file type).
struct Block {
    const char *key;
    const char *kind;
};
inline constexpr Block SECTION_BLOCKS[] = {
    {"content", "content"},      {"chart_data", "chart"},       {"table", "table"},
    {"diagram_data", "diagram"}, {"sequence_data", "sequence"}, {"flowchart_data", "flowchart"},
    {"gantt_data", "gantt"},
};

// True once every present block has run. Any failure ends the save there and
// is thrown on (the door logs it); files written before it stay.
bool save_section_data(ReportObject &report, SectionRecord &data, const SaveArgs &args);

}  // namespace plancraft::cache
