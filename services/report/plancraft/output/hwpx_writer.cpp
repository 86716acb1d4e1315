#include "services/report/plancraft/output/hwpx_writer.hpp"

#include <exception>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "services/report/plancraft/cache/artifact_names.hpp"
#include "services/report/plancraft/cache/content_text.hpp"
#include "services/report/plancraft/output/walk_steps.hpp"
#include "services/report/plancraft/setup/document_readers.hpp"

namespace plancraft::output {

// Named rather than anonymous: the unity build joins this file with the
// other writers, whose steps carry the same names.
namespace hwpx_steps {

using common::Value;

struct FigureKind {
    const char *kind;       // "diagram" -> "-diagram-*.png"
    const char *data_kind;  // "diagramdata" -> "-diagramdata-*.json"
    bool needs_data;        // an image without its own data file is left out
    const char *failure;    // the log prefix of a failed figure
};

constexpr FigureKind FIGURE_KINDS[] = {
    {"diagram", "diagramdata", false, "다이어그램 파일 처리 실패: "},
    {"flowchart", "flowchartdata", true, "플로우차트 파일 처리 실패: "},
    {"gantt", "ganttdata", false, "간트 차트 파일 처리 실패: "},
    {"sequence", "sequencedata", false, "시퀀스 다이어그램 파일 처리 실패: "},
};

void place_image(WordWriter &out, const std::string &path) {
    out.add_paragraph("");
    out.add_image(path);
    out.add_paragraph("");
}

void place_charts(cache::ReportObject &report, WordWriter &out, const Subsection &sub) {
    for (const auto &name : listed_sorted(sub, "-chart-*.png")) {
        try {
            place_image(out, common::paths::join(sub.folder, name));
        } catch (const std::exception &e) {
            report.log(LogLevel::error, std::string("차트 파일 처리 실패: ") + e.what());
        }
    }
}

// The newest content file's paragraphs and one empty paragraph after them.
// Choosing the file is inside the guard: a stray copy costs only this text.
void place_text(cache::ReportObject &report, ReportDocument &doc, WordWriter &out, const Subsection &sub) {
    std::vector<std::string> files = listed(sub, "-content-*.json");
    if (files.empty()) return;
    try {
        StoredText stored = read_stored_text(doc, sub, files);
        if (stored.template_hides || stored.file_hides) {
            report.log(LogLevel::debug,
                       "섹션 " + sub.section_text + "-" + sub.subsection_text + "의 내용은 표시하지 않습니다.");
        } else if (stored.content) {
            for (const auto &line : content_paragraphs(report, *stored.content)) out.add_paragraph(line);
        }
        out.add_paragraph("");
    } catch (const std::exception &e) {
        report.log(LogLevel::error, std::string("콘텐츠 파일 처리 실패: ") + e.what());
    }
}

// Figures carry no caption: the data file is only checked to be JSON.
void place_figures(cache::ReportObject &report, WordWriter &out, const Subsection &sub, const FigureKind &kind) {
    for (const auto &image : listed_sorted(sub, std::string("-") + kind.kind + "-*.png")) {
        try {
            std::optional<std::string> data = figure_data_file(sub, image, kind.kind, kind.data_kind);
            if (data)
                common::loads(setup::read_utf8_text(common::paths::join(sub.folder, *data)));
            else if (kind.needs_data)
                continue;
            place_image(out, common::paths::join(sub.folder, image));
        } catch (const std::exception &e) {
            report.log(LogLevel::error, std::string(kind.failure) + e.what());
        }
    }
}

void place_tables(cache::ReportObject &report, WordWriter &out, const Subsection &sub) {
    for (const auto &name : listed_sorted(sub, "-table-*.csv")) {
        try {
            std::optional<CsvTable> table = table_of_file(common::paths::join(sub.folder, name));
            if (!table) continue;
            out.add_paragraph("");
            out.add_table(table->data, table->header, true);
            out.add_paragraph("");
        } catch (const std::exception &e) {
            report.log(LogLevel::error, std::string("테이블 파일 처리 실패: ") + e.what());
        }
    }
}

// The project metadata must be there before anything is placed; only its
// created_at is shown.
void read_metadata(cache::ReportObject &report, const std::string &folder) {
    std::string path = common::paths::join(folder, "000_metadata.json");
    report.log(LogLevel::debug, "메타데이터 파일 경로: " + path);
    Value metadata = common::loads(setup::read_utf8_text(path));
    if (!metadata.is_object())
        throw common::TypeError("'" + cache::json_type_name(metadata) + "' object has no attribute 'get'");
    const Value *created = common::member(metadata, "created_at");
    report.log(LogLevel::debug, "메타데이터 로드 완료: " + (created ? common::py_str(*created) : "알 수 없음"));
}

}  // namespace hwpx_steps

bool create_hwp_document(cache::ReportObject &report, ReportDocument &doc, WordWriter &out, const std::string &title,
                         const HostRef &cache_paths) {
    try {
        std::string folder = report.cache_folder(cache_paths);
        report.log(LogLevel::debug, "캐시 디렉토리: " + folder);
        hwpx_steps::read_metadata(report, folder);

        report.log(LogLevel::debug, "문서 제목 추가: " + title);
        out.add_heading(title, 1);
        out.add_paragraph("");
        out.add_paragraph("");
        out.add_tooltip("이 문서는 MORVO 으로 작성된 문서입니다.");
        out.add_paragraph("");

        std::vector<cache::Ordered> sections = report.sections_in_order();
        for (size_t i = 0; i < sections.size(); ++i) {
            const cache::Ordered &section = sections[i];
            std::string section_text = doc.text_of(section.name);
            report.log(LogLevel::debug, "섹션 " + section.order + " (" + section_text + ") 처리 시작");
            out.add_paragraph("");
            out.add_heading(section_text, 2);
            std::vector<cache::Ordered> subsections = report.subsections_in_order(section.name);
            for (size_t j = 0; j < subsections.size(); ++j) {
                const cache::Ordered &subsection = subsections[j];
                std::string subsection_text = doc.text_of(subsection.name);
                report.log(LogLevel::debug,
                           "하위섹션 " + section.order + "-" + subsection.order + " (" + subsection_text + ") 처리");
                Subsection sub{
                    folder,
                    cache::artifact_prefix(section.order, subsection.order, report.sanitize_filename(section.name),
                                           report.sanitize_filename(subsection.name)),
                    section.name,
                    subsection.name,
                    section_text,
                    subsection_text};
                out.add_paragraph("");
                out.add_heading(heading_number(subsection.order) + ") " + subsection_text, 3);
                hwpx_steps::place_charts(report, out, sub);
                hwpx_steps::place_text(report, doc, out, sub);
                for (const auto &kind : hwpx_steps::FIGURE_KINDS) hwpx_steps::place_figures(report, out, sub, kind);
                hwpx_steps::place_tables(report, out, sub);
                if (j + 1 < subsections.size() && doc.page_breaks_enabled()) out.add_page_break();
            }
            if (i + 1 < sections.size() && doc.page_breaks_enabled()) out.add_page_break();
        }
        report.log(LogLevel::debug, "HWP 문서 생성 완료");
        return true;
    } catch (const std::exception &e) {
        report.log(LogLevel::error, std::string("HWP 문서 생성 실패: ") + e.what());
        report.print_trace(std::current_exception());
        throw;
    }
}

}  // namespace plancraft::output
