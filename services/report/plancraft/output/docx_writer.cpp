#include "services/report/plancraft/output/docx_writer.hpp"

#include <exception>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "services/report/plancraft/cache/artifact_names.hpp"
#include "services/report/plancraft/output/walk_steps.hpp"
#include "services/report/plancraft/setup/document_readers.hpp"

namespace plancraft::output {

// Named rather than anonymous: the unity build joins this file with the
// other writers, whose steps carry the same names.
namespace docx_steps {

using common::Value;

struct FigureKind {
    const char *kind;        // "diagram" -> "-diagram-*.png"
    const char *data_kind;   // "diagramdata" -> "-diagramdata-*.json"
    const char *record_key;  // the data file's member holding options.title
    const char *caption;     // the caption when the data file gives no title
    const char *failure;     // the log prefix of a failed figure
};

constexpr FigureKind FIGURE_KINDS[] = {
    {"diagram", "diagramdata", "diagram_data", "[그림] 다이어그램", "다이어그램 파일 처리 실패: "},
    {"flowchart", "flowchartdata", "flowchart_data", "[그림] 플로우차트", "플로우차트 파일 처리 실패: "},
    {"sequence", "sequencedata", "sequence_data", "[그림] 시퀀스 다이어그램", "시퀀스 다이어그램 파일 처리 실패: "},
};

void place_figure(WordWriter &out, const std::string &path, const std::string &caption) {
    out.add_paragraph("");
    out.add_image(path);
    out.add_caption(caption);
    out.add_paragraph("");
}

void place_charts(cache::ReportObject &report, WordWriter &out, const Subsection &sub) {
    std::string folder = common::paths::normpath(sub.folder);
    for (const auto &name : listed_sorted(sub, "-chart-*.png")) {
        try {
            place_figure(out, folder + "/" + name, "[그림] 차트");
        } catch (const std::exception &e) {
            report.log(LogLevel::error, std::string("차트 파일 처리 실패: ") + e.what());
        }
    }
}

void place_text(cache::ReportObject &report, ReportDocument &doc, WordWriter &out, const Subsection &sub) {
    place_plain_text(report, doc, sub, [&](const std::string &line) { out.add_paragraph(line); });
}

// "[그림] " + str(title) when the record holds <record_key>.options.title as
// nested objects; any member that is missing or not an object keeps `fallback`.
std::string caption_of(const std::string &path, const FigureKind &kind) {
    Value record = common::loads(setup::read_utf8_text(path));
    const Value *data = record.is_object() ? common::member(record, kind.record_key) : nullptr;
    const Value *options = data && data->is_object() ? common::member(*data, "options") : nullptr;
    const Value *title = options && options->is_object() ? common::member(*options, "title") : nullptr;
    if (!title) return kind.caption;
    return "[그림] " + (title->is_string() ? title->get<std::string>() : common::py_str(*title));
}

void place_figures(cache::ReportObject &report, WordWriter &out, const Subsection &sub, const FigureKind &kind) {
    for (const auto &image : listed_sorted(sub, std::string("-") + kind.kind + "-*.png")) {
        try {
            std::optional<std::string> data = figure_data_file(sub, image, kind.kind, kind.data_kind);
            std::string caption = data ? caption_of(common::paths::join(sub.folder, *data), kind) : kind.caption;
            place_figure(out, common::paths::join(sub.folder, image), caption);
        } catch (const std::exception &e) {
            report.log(LogLevel::error, std::string(kind.failure) + e.what());
        }
    }
}

void place_tables(cache::ReportObject &report, WordWriter &out, const Subsection &sub) {
    for (const auto &name : listed_sorted(sub, "-table-*.csv")) {
        try {
            if (std::optional<CsvTable> table = table_of_file(common::paths::join(sub.folder, name)))
                out.add_table(table->data, table->header, false);
        } catch (const std::exception &e) {
            report.log(LogLevel::error, std::string("테이블 파일 처리 실패: ") + e.what());
        }
    }
}

}  // namespace docx_steps

bool create_docx_document(cache::ReportObject &report, ReportDocument &doc, WordWriter &out, const std::string &title,
                          const HostRef &cache_paths) {
    try {
        report.log(LogLevel::debug, "DOCX 문서 생성 시작");
        CacheDirEntry cache_dir = out.cache_dir(cache_paths);
        if (cache_dir.path.empty() || !common::paths::exists(cache_dir.path))
            throw common::ValueError("Invalid cache directory: " + cache_dir.shown);
        const std::string &folder = cache_dir.path;
        out.add_heading(title, 0);

        std::vector<cache::Ordered> sections = report.sections_in_order();
        for (size_t i = 0; i < sections.size(); ++i) {
            const cache::Ordered &section = sections[i];
            std::string section_text = doc.text_of(section.name);
            report.log(LogLevel::debug, "섹션 처리 중: " + section_text);
            out.add_heading(section_text, 1);
            std::vector<cache::Ordered> subsections = report.subsections_in_order(section.name);
            for (size_t j = 0; j < subsections.size(); ++j) {
                const cache::Ordered &subsection = subsections[j];
                std::string subsection_text = doc.text_of(subsection.name);
                report.log(LogLevel::debug, "하위 섹션 처리 중: " + subsection_text);
                out.add_heading(heading_number(subsection.order) + ") " + subsection_text, 2);
                Subsection sub{
                    folder,
                    cache::artifact_prefix(section.order, subsection.order, report.sanitize_filename(section.name),
                                           report.sanitize_filename(subsection.name)),
                    section.name,
                    subsection.name,
                    section_text,
                    subsection_text};
                docx_steps::place_charts(report, out, sub);
                docx_steps::place_text(report, doc, out, sub);
                for (const auto &kind : docx_steps::FIGURE_KINDS) docx_steps::place_figures(report, out, sub, kind);
                docx_steps::place_tables(report, out, sub);
                if (j + 1 < subsections.size() && doc.page_breaks_enabled()) out.add_page_break();
            }
            if (i + 1 < sections.size() && doc.page_breaks_enabled()) out.add_page_break();
        }
        report.log(LogLevel::debug, "DOCX 문서 생성 완료");
        return true;
    } catch (const std::exception &e) {
        report.log(LogLevel::error, std::string("DOCX 문서 생성 실패: ") + e.what());
        report.print_trace(std::current_exception());
        throw;
    }
}

}  // namespace plancraft::output
