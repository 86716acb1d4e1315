// The two outside renderers: create_diagram runs Graphviz `dot` on a DOT
// source, create_mermaid_diagram runs `mmdc` on Mermaid code. Each writes its
// source beside the image (the source stays whatever the outcome), runs the
// program with an argument vector (no shell) and a time limit after which its
// process group is killed, and answers the image's path or nothing after the
// failure's log line. Blocking: call without the GIL.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "services/report/plancraft/visuals/visual_report.hpp"

namespace plancraft::visuals {

// What a deployment sets for the renderers (deployment.conf).
struct RendererSettings {
    std::chrono::milliseconds dot_timeout{std::chrono::seconds(60)};
    std::chrono::milliseconds mmdc_timeout{std::chrono::seconds(120)};
    // A deployment's own mmdc, tried before the system locations; "" for none.
    std::string mmdc_location;
    // Where a system-wide mmdc may stand, tried in order after it.
    std::vector<std::string> mmdc_system_locations{"/usr/local/bin/mmdc", "/opt/nodejs/bin/mmdc", "/usr/bin/mmdc"};
};

// The settings from deployment.conf (package_dir's, or PLANCRAFT_DEPLOYMENT_CONF):
// DOT_TIMEOUT_SECONDS, MMDC_TIMEOUT_SECONDS, MMDC_LOCATION; a missing or
// unreadable value keeps its default.
RendererSettings renderer_settings(const std::string &package_dir);

// The diagram record as create_diagram receives it: the record read as JSON
// (nullopt with `read_error` when it is not), and the kind of the value.
struct DiagramInput {
    std::optional<common::Value> record;
    std::string read_error;
    std::string kind;  // type(data).__name__
};

std::optional<std::string> create_diagram(VisualReport &report, const DiagramInput &data, const std::string &output_dir,
                                          const std::string &timestamp, const std::string &prefix,
                                          const RendererSettings &settings);

// The size options of a Mermaid diagram type.
std::vector<std::string> mermaid_size_options(const std::string &diagram_type);
// The renderer: `mmdc` on the search path, else the first fixed location that
// is a file (the deployment's location first); nullopt when none is. `found_at`
// is set to a fixed location that was taken.
std::optional<std::string> find_mmdc(const RendererSettings &settings, std::string *found_at);

std::optional<std::string> create_mermaid_diagram(VisualReport &report, const std::string &mermaid_code,
                                                  const std::string &output_path, const std::string &diagram_type,
                                                  const RendererSettings &settings);

}  // namespace plancraft::visuals
