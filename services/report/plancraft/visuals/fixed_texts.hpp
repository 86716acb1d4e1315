// The fixed texts of the visual requests and of the SWOT matrix (UTF-8).
#pragma once

namespace plancraft::visuals::texts {

// The style block of a Graphviz request, with the placeholders
// {node_fillcolor}, {node_color}, {edge_color} and {edge_arrowhead}.
extern const char *const DIAGRAM_STYLE_TEMPLATE;
// The Graphviz prompt: OPENING, name, RULES, name, CONTENT_HEADING, content,
// STYLE_HEADING, style block, ANSWER_FORMAT.
extern const char *const DIAGRAM_PROMPT_OPENING;
extern const char *const DIAGRAM_PROMPT_RULES;
extern const char *const DIAGRAM_PROMPT_CONTENT_HEADING;
extern const char *const DIAGRAM_PROMPT_STYLE_HEADING;
extern const char *const DIAGRAM_PROMPT_ANSWER_FORMAT;

// The SWOT prompt: HEAD, content, TAIL.
extern const char *const SWOT_PROMPT_HEAD;
extern const char *const SWOT_PROMPT_TAIL;

// The Mermaid prompt: OPENING, name, the kind's INSTRUCTION, content, its FORMAT.
extern const char *const MERMAID_OPENING;
extern const char *const MERMAID_FLOWCHART_INSTRUCTION;
extern const char *const MERMAID_FLOWCHART_FORMAT;
extern const char *const MERMAID_GANTT_INSTRUCTION;
extern const char *const MERMAID_GANTT_FORMAT;
extern const char *const MERMAID_SEQUENCE_INSTRUCTION;
extern const char *const MERMAID_SEQUENCE_FORMAT;

// The SWOT matrix DOT text around its eight cell texts, in the order
// strengths, weaknesses, opportunities, SO, WO, threats, ST, WT.
extern const char *const SWOT_MATRIX_SEGMENTS[9];

}  // namespace plancraft::visuals::texts
