#include "services/report/plancraft/output/pdf_writer.hpp"

#include <algorithm>
#include <exception>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/cache/artifact_names.hpp"
#include "services/report/plancraft/cache/content_text.hpp"
#include "services/report/plancraft/cache/csv_reader.hpp"
#include "services/report/plancraft/output/walk_steps.hpp"
#include "services/report/plancraft/setup/document_readers.hpp"

namespace plancraft::output {

namespace {

using common::Value;

// A figure kind with a caption from its data file.
struct FigureKind {
    const char *kind;        // "diagram" -> "-diagram-*.png"
    const char *data_kind;   // "diagramdata" -> "-diagramdata-*.json"
    const char *record_key;  // the data file's member holding options.title
    const char *failure;     // the log prefix of a failed figure
};

constexpr FigureKind FIGURE_KINDS[] = {
    {"diagram", "diagramdata", "diagram_data", "다이어그램 파일 처리 실패: "},
    {"flowchart", "flowchartdata", "flowchart_data", "플로우차트 파일 처리 실패: "},
    {"gantt", "ganttdata", "gantt_data", "간트 차트 파일 처리 실패: "},
    {"sequence", "sequencedata", "sequence_data", "시퀀스 다이어그램 파일 처리 실패: "},
};

void place_image(ReportDocument &doc, const std::string &path) {
    doc.writer().add_spacing(5);
    doc.writer().add_image(path);
    doc.writer().add_spacing(5);
}

void place_charts(cache::ReportObject &report, ReportDocument &doc, const Subsection &sub) {
    for (const auto &name : listed_sorted(sub, "-chart-*.png")) {
        try {
            place_image(doc, common::paths::join(sub.folder, name));
        } catch (const std::exception &e) {
            report.log(LogLevel::error, std::string("차트 파일 처리 실패: ") + e.what());
        }
    }
}

// The newest text artifact's paragraphs, unless the template or the file hides them.
void place_text(cache::ReportObject &report, ReportDocument &doc, const Subsection &sub) {
    place_plain_text(report, doc, sub, [&](const std::string &line) { doc.writer().add_paragraph(line); });
}

// The caption of a figure from its own data file: "[그림] " + str(title) when
// the record holds <record_key>.options.title.
std::optional<std::string> caption_of(const std::string &path, const char *record_key) {
    Value record = common::loads(setup::read_utf8_text(path));
    if (!cache::json_contains(record, record_key)) return std::nullopt;
    const Value &data = cache::json_item(record, record_key);
    if (!cache::json_contains(data, "options")) return std::nullopt;
    const Value &options = cache::json_item(data, "options");
    if (!cache::json_contains(options, "title")) return std::nullopt;
    return "[그림] " + common::py_str(cache::json_item(options, "title"));
}

void place_figures(cache::ReportObject &report, ReportDocument &doc, const Subsection &sub, const FigureKind &kind) {
    for (const auto &image : listed_sorted(sub, std::string("-") + kind.kind + "-*.png")) {
        try {
            if (auto data = figure_data_file(sub, image, kind.kind, kind.data_kind)) {
                if (auto caption = caption_of(common::paths::join(sub.folder, *data), kind.record_key))
                    doc.writer().add_caption(*caption);
            }
            place_image(doc, common::paths::join(sub.folder, image));
        } catch (const std::exception &e) {
            report.log(LogLevel::error, std::string(kind.failure) + e.what());
        }
    }
}

void place_tables(cache::ReportObject &report, ReportDocument &doc, const Subsection &sub) {
    for (const auto &name : listed_sorted(sub, "-table-*.csv")) {
        try {
            if (std::optional<CsvTable> table = table_of_file(common::paths::join(sub.folder, name)))
                doc.writer().add_table(table->data, table->header, false);
        } catch (const std::exception &e) {
            report.log(LogLevel::error, std::string("테이블 파일 처리 실패: ") + e.what());
        }
    }
}

void place_subsection(cache::ReportObject &report, ReportDocument &doc, const Subsection &sub) {
    place_charts(report, doc, sub);
    place_text(report, doc, sub);
    for (const auto &kind : FIGURE_KINDS) place_figures(report, doc, sub, kind);
    place_tables(report, doc, sub);
}

// The order number of a heading without its leading zeros, as int() reads it.
std::string order_number(const std::string &order) { return std::to_string(common::text::parse_int(order)); }

}  // namespace

bool create_pdf_document(cache::ReportObject &report, ReportDocument &doc, const std::string &title,
                         const HostRef &cache_paths) {
    try {
        std::string folder = report.cache_folder(cache_paths);
        doc.writer().set_header(title, "left");
        doc.writer().set_footer(FOOTER_NOTICE, "right");
        doc.writer().add_heading(title, 1);
        doc.writer().add_tooltip("이 문서는 MORVO 으로 작성된 문서입니다.");
        doc.writer().add_spacing(10);

        std::vector<cache::Ordered> sections = report.sections_in_order();
        for (size_t i = 0; i < sections.size(); ++i) {
            const cache::Ordered &section = sections[i];
            std::string section_text = doc.text_of(section.name);
            doc.writer().add_heading(section_text, 2);
            std::vector<cache::Ordered> subsections = report.subsections_in_order(section.name);
            for (size_t j = 0; j < subsections.size(); ++j) {
                const cache::Ordered &subsection = subsections[j];
                std::string subsection_text = doc.text_of(subsection.name);
                doc.writer().add_heading(order_number(subsection.order) + ") " + subsection_text, 3);
                Subsection sub{
                    folder,
                    cache::artifact_prefix(section.order, subsection.order, report.sanitize_filename(section.name),
                                           report.sanitize_filename(subsection.name)),
                    section.name,
                    subsection.name,
                    section_text,
                    subsection_text};
                place_subsection(report, doc, sub);
                if (j + 1 < subsections.size() && doc.page_breaks_enabled()) doc.writer().add_page_break();
            }
            if (i + 1 < sections.size() && doc.page_breaks_enabled()) doc.writer().add_page_break();
        }
        report.log(LogLevel::debug, "PDF 문서 생성 완료");
        return true;
    } catch (const std::exception &e) {
        report.log(LogLevel::error, std::string("PDF 문서 생성 실패: ") + e.what());
        report.print_trace(std::current_exception());
        throw;
    }
}

}  // namespace plancraft::output
