// The one walk of the PDF, HWPX and DOCX writers over the report's outline:
// sections and their subsections in order, each subsection's artifact files
// in the fixed kind order (charts, text, diagrams, flowcharts, gantt charts,
// sequence diagrams, tables), every file a unit whose failure is logged and
// passed over, and a page break between subsections and between sections
// while the document enables them. What a format puts into its document for
// each of these is its Placer's.
#pragma once

#include <optional>
#include <string>

#include "services/report/plancraft/output/report_document.hpp"
#include "services/report/plancraft/output/walk_steps.hpp"

namespace plancraft::output {

// A figure kind whose images may each have their own data file.
struct FigureKind {
    const char *kind;        // "diagram" -> "-diagram-*.png"
    const char *data_kind;   // "diagramdata" -> "-diagramdata-*.json"
    const char *record_key;  // the data file's member holding options.title
    const char *failure;     // the log prefix of a failed figure
};

inline constexpr FigureKind FIGURE_KINDS[] = {
    {"diagram", "diagramdata", "diagram_data", "다이어그램 파일 처리 실패: "},
    {"flowchart", "flowchartdata", "flowchart_data", "플로우차트 파일 처리 실패: "},
    {"gantt", "ganttdata", "gantt_data", "간트 차트 파일 처리 실패: "},
    {"sequence", "sequencedata", "sequence_data", "시퀀스 다이어그램 파일 처리 실패: "},
};

// One format's share of the walk. The file steps (chart, figure, table) run
// inside the walk's guard of their file.
class Placer {
  public:
    virtual ~Placer() = default;
    virtual void section_heading(const cache::Ordered &section, const std::string &text) = 0;
    // A subsection begins (before its files are named) and its files are named.
    virtual void subsection_begins(const cache::Ordered &section, const cache::Ordered &subsection,
                                   const std::string &text) = 0;
    virtual void subsection_named(const cache::Ordered &subsection, const std::string &text) = 0;
    // `name`: a "-chart-*.png" file of the subsection.
    virtual void chart(const Subsection &sub, const std::string &name) = 0;
    // The text step, with its own guard.
    virtual void text(const Subsection &sub) = 0;
    // Whether the format shows figures of `kind` at all.
    virtual bool places(const FigureKind &kind) const = 0;
    // `image`: a figure image of the subsection; `data`: its own data file, when it has one.
    virtual void figure(const Subsection &sub, const FigureKind &kind, const std::string &image,
                        const std::optional<std::string> &data) = 0;
    // A table file with at least one record.
    virtual void table(const CsvTable &table) = 0;
    virtual void page_break() = 0;
};

// The walk over the artifact files in `folder`.
void walk_sections(cache::ReportObject &report, ReportDocument &doc, const std::string &folder, Placer &placer);

}  // namespace plancraft::output
