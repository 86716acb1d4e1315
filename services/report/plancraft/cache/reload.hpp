// The project cache read back: _load_cached_data (a folder read by the current
// outline) and _validate_section_files (one subsection's cached files judged
// and copied into its record). Both only read the folder.
#pragma once

#include <string>
#include <vector>

#include "common/json.hpp"
#include "services/report/plancraft/cache/report_object.hpp"

namespace plancraft::cache {

struct CachedSubsection {
    HostRef subsection;
    common::Value entry;  // "content", and "chart_data" / "table" when stored
};

struct CachedSection {
    HostRef section;
    std::vector<CachedSubsection> subsections;
};

// A CachedReportData map: the project records by key ("business_info",
// "competitors", "metadata", those present), then "sections" when the outline
// has at least one section.
struct CachedData {
    common::Value records = common::Value::object();
    std::vector<CachedSection> sections;
};

// Never fails with an ordinary error: a subsection that cannot be read is
// logged and left out, any other failure is logged and answered with empty
// data. Interrupts and host carriers of them pass.
CachedData load_cached_data(ReportObject &report, const std::string &cache_dir);

// The verdict on one subsection's cached files; fills `record` as it goes.
// Failures are logged (with the stack trace on standard error) and answered
// with false.
bool validate_section_files(ReportObject &report, SectionRecord &record, const HostRef &cache_paths,
                            const HostRef &section, const HostRef &subsection, const std::string &label);

// A cached content file older than this (seconds, against the wall clock) is stale.
constexpr double CACHE_MAX_AGE_SECONDS = 86400.0;

}  // namespace plancraft::cache
