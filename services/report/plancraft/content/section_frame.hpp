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

// Runs `body` under a step's guard: an ordinary error is logged at error
// level as "<prefix><message>", its trace printed when `trace`, and the run
// goes on. A cancellation or an interrupt passes through. True when `body` ended normally.
bool guarded(SectionHost &host, const char *prefix, bool trace, const std::function<void()> &body);

// What the steps share with the frame while one subsection runs.
struct StepState {
    SectionHost &host;
    const FrameArgs &args;
    const TemplateFields &fields;
    HostRef current;  // the subsection's current text
    ResultEntries result;
};

}  // namespace plancraft::content
