// The DOCX writer: the title, the walk over the section outline with
// headings and page breaks, and for every subsection its artifact files in
// the fixed kind order (charts, text, diagrams, flowcharts, sequence
// diagrams, tables), images captioned in the "Caption" style. Gantt charts
// are not placed.
#pragma once

#include <string>

#include "services/report/plancraft/output/report_document.hpp"
#include "services/report/plancraft/output/word_writer.hpp"

namespace plancraft::output {

// _create_docx_document: true once the whole report is in the writer object.
// The CachePaths record's "cache_dir" entry: an empty one, or a path where
// nothing exists, is common::ValueError "Invalid cache directory: ..." before
// anything is placed. A failure outside the per-file units is logged ("DOCX
// 문서 생성 실패: ..."), its trace printed, and raised again.
bool create_docx_document(cache::ReportObject &report, ReportDocument &doc, WordWriter &out, const std::string &title,
                          const HostRef &cache_paths);

}  // namespace plancraft::output
