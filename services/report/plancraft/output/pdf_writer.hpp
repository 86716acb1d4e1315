// The PDF writer: the report's opening, the walk over the section outline
// with headings and page breaks, and for every subsection its artifact files
// in the fixed kind order (charts, text, diagrams, flowcharts, gantt charts,
// sequence diagrams, tables), each file a unit whose failure is logged and
// passed over.
#pragma once

#include <string>

#include "services/report/plancraft/output/report_document.hpp"

namespace plancraft::output {

// The running footer of every page.
inline constexpr const char *FOOTER_NOTICE = "본 문서는 MORVO 사업계획서 작성 도구로 생성되었습니다";

// _create_pdf_document: true once the whole report is in the writer object.
// A failure outside the units (no "cache_dir", a heading the writer refuses)
// is logged ("PDF 문서 생성 실패: ..."), its trace printed, and raised again.
bool create_pdf_document(cache::ReportObject &report, ReportDocument &doc, const std::string &title,
                         const HostRef &cache_paths);

}  // namespace plancraft::output
