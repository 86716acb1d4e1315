// The three model requests of the visuals: a Graphviz diagram styled by its
// section's family (get_diagram_data), the SWOT items (_extract_swot_data)
// and a Mermaid flowchart, gantt or sequence diagram (get_sequence_data).
// Each loads its system message, builds its prompt and schema, awaits the
// gateway once through the port and checks only what it uses of the answer.
// Every ordinary failure ends in a log line (and a trace) and no answer; a
// cancellation or interrupt passes through. Run without the GIL, off the loop.
#pragma once

#include <string>

#include "common/json.hpp"
#include "services/report/plancraft/visuals/visual_report.hpp"

namespace plancraft::visuals {

// The DOT default attributes for a section: its family's colours and
// arrowhead (exact name match), the fallback row otherwise.
std::string diagram_style_block(const std::string &section_name);
std::string diagram_prompt(const std::string &section_name, const std::string &content);
common::Value diagram_schema();

std::string swot_prompt(const std::string &content);
common::Value swot_schema();

// The Mermaid kind a section type asks for: "flowchart" for exactly
// "organization", "gantt" for exactly "timeline", else "sequence".
std::string mermaid_kind(const std::string &section_type);
std::string mermaid_prompt(const std::string &section_name, const std::string &content,
                           const std::string &section_type);
common::Value mermaid_schema();

AnswerRef get_diagram_data(VisualReport &report, const std::string &section_name, const std::string &content);
AnswerRef extract_swot_data(VisualReport &report, const std::string &content);
AnswerRef get_sequence_data(VisualReport &report, const std::string &section_name, const std::string &content,
                            const std::string &section_type);

}  // namespace plancraft::visuals
