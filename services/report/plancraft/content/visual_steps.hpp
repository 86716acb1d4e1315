// The visual steps of a subsection, each under its own guard: the chart
// (checked against the four kinds the report draws, labels translated), the
// table (checked for its shape and its column counts), the Graphviz diagram
// and the Mermaid diagram (stored under the key of the kind it declares).
#pragma once

#include "common/json.hpp"
#include "services/report/plancraft/content/section_frame.hpp"

namespace plancraft::content {

// The checks of a chart record before it is stored: each failure logs its
// line through `host` and throws its message; a value the checks cannot read
// fails as Python's lookup or comparison would.
void check_chart(SectionHost &host, const common::Value &chart);

// The column check of a table's headers and rows: the first mismatching row (from 1) fails.
void check_table_rows(SectionHost &host, const common::Value &headers, const common::Value &rows);

void run_chart_step(StepState &s);
void run_table_step(StepState &s);
void run_graphviz_step(StepState &s);
void run_mermaid_step(StepState &s);

}  // namespace plancraft::content
