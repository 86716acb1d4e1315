// Saving a report: the writer object (or the slide deck the template builder
// left) written to the output path, checked, and the companion PDF beside an
// HWPX report.
//
// Every file is written under a temporary name in its own folder, checked
// there, and renamed over the path only once it passed: a failing writer
// removes its own temporary file and never the report an earlier run left at
// the same path. The report and its companion are renamed one after the
// other once both are written, so a job stopped during either leaves neither.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "services/report/plancraft/output/report_document.hpp"

namespace plancraft::output {

struct SaveOutcome {
    std::string primary_path;  // the absolute output path
    HostRef primary_format;    // the document's output_format as stored
    std::optional<std::string> companion_path;
    int64_t companion_size = 0;
    std::optional<std::string> companion_error;
};

// save(output_path). Every failure is logged ("문서 저장 실패: ...") and raised;
// once writing began it is common::ValueError("문서 저장 중 오류 발생: ...").
SaveOutcome save(cache::ReportObject &report, ReportDocument &doc, const std::string &output_path);

}  // namespace plancraft::output
