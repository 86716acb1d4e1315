// The HWPX writer: a title block with its notice, the walk over the section
// outline with headings and page breaks, and for every subsection its
// artifact files in the fixed kind order (charts, text, diagrams, flowcharts,
// gantt charts, sequence diagrams, tables), every operation reaching the
// companion PDF as well. Figures get no captions; tables carry style numbers.
#pragma once

#include <string>

#include "services/report/plancraft/output/report_document.hpp"
#include "services/report/plancraft/output/word_writer.hpp"

namespace plancraft::output {

// _create_hwp_document: true once the whole report is in the writer objects.
// The cache folder must hold 000_metadata.json (an object), read before
// anything is placed. A failure outside the per-file units is logged ("HWP 문서
// 생성 실패: ..."), its trace printed, and raised again.
bool create_hwp_document(cache::ReportObject &report, ReportDocument &doc, WordWriter &out, const std::string &title,
                         const HostRef &cache_paths);

}  // namespace plancraft::output
