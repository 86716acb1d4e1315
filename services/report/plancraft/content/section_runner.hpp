// _process_section_with_context: runs one subsection of a job. Reports the
// start to the job's progress callback, writes the subsection's names and
// template into the job's context, awaits process_section_template on a view
// of that context that holds this run's entries (so runs that share the
// context never read each other's names after an await), turns a failure into
// the marked error result, and reports the end with a short summary. The
// callback's failures are logged and ignored; a cancellation passes through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "services/report/plancraft/content/section_frame_port.hpp"

namespace plancraft::content {

struct RunArgs {
    HostRef section_name, subsection_name;  // the caller's objects, written into the context
    std::string section_text, subsection_text;
    HostRef tmpl, context, cache_paths, callback;
    std::optional<int64_t> group_index, progress_value;
};

// How many code points of the result's text the completed report carries.
inline constexpr size_t SUMMARY_CHARS = 500;

HostRef run_section(SectionHost &host, const RunArgs &args);

}  // namespace plancraft::content
