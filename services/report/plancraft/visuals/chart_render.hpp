// create_chart: one chart record drawn as a pie, radar, line or bar chart and
// saved as a PNG image in the job's cache folder.
//
// Threads: the plotting library's state (back end, open figures, current
// figure) is process-wide, and report stages run off the event loop, so two
// subsections may draw at once. One process-wide lock serialises every
// drawing; the stage takes it itself and must be called without the GIL
// (its waiters never hold the GIL, so the holder can always take it to draw).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "services/report/plancraft/visuals/visual_report.hpp"

namespace plancraft::visuals {

struct ChartArgs {
    std::string chart_type, output_dir, timestamp, prefix;
};

// The image's absolute path, or nullopt after the failure's log line (and
// trace). `record` reads the chart record (it may fail, as reading a value
// that is not a record does).
std::optional<std::string> create_chart(VisualReport &report, ChartCanvas &canvas,
                                        const std::function<common::Value()> &record, const ChartArgs &args);

}  // namespace plancraft::visuals
