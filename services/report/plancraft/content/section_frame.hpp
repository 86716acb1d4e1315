// process_section_template: one subsection template into its SectionResult.
// The template is read, the section writer gives the first text (or the
// business name answers a title subsection), then each optional step runs on
// its own test, in a fixed order, under its own guard: SWOT matrix, market
// and competitor rewrites, chart, table, Graphviz and Mermaid diagrams. An
// ordinary failure outside the steps' guards gives the marked error result;
// a cancellation passes every guard.
#pragma once

#include <functional>
#include <string>

#include "services/report/plancraft/content/section_frame_port.hpp"

namespace plancraft::content {

struct FrameArgs {
    HostRef tmpl, context, cache_paths;
};

HostRef process_section_template(SectionHost &host, const FrameArgs &args);

// What the steps share with the frame while one subsection runs.
struct StepState {
    SectionHost &host;
    const FrameArgs &args;
    const TemplateFields &fields;
    HostRef current;  // the subsection's current text
    ResultEntries result;
};

}  // namespace plancraft::content
