#include "services/report/plancraft/output/previews.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace plancraft::output {

namespace {

// Path(document_path).parent / "preview", as pathlib writes it.
std::string preview_folder_of(const std::string &document_path) {
    std::string parent = common::paths::dirname(common::paths::lexical_normal(document_path));
    if (parent.empty() || parent == ".") return "preview";
    return common::paths::join(parent, "preview");
}

// Path.mkdir(exist_ok=True): only the last level is made. True when this call made it.
bool make_preview_folder(const std::string &folder) {
    if (::mkdir(folder.c_str(), 0777) == 0) return true;
    int err = errno;
    if (err == EEXIST && common::paths::isdir(folder)) return false;
    throw common::OSError(common::errno_message(err, folder));
}

}  // namespace

std::vector<std::string> generate_preview_images(cache::ReportObject &report, Converter &converter,
                                                 const std::string &document_path) {
    std::vector<std::string> answer;
    std::string made;  // the preview folder, when this call made it
    try {
        report.stop_if_cancelled();
        converter.open();
        std::string folder = preview_folder_of(document_path);
        if (make_preview_folder(folder)) made = folder;
        report.log(LogLevel::info, "📷 미리보기 이미지 생성 시작: " + document_path);
        report.log(LogLevel::info, "   - 저장 위치: " + folder);
        std::optional<std::string> pdf = converter.convert_to_pdf(document_path, folder);
        if (!pdf) {
            report.log(LogLevel::error, "PDF 변환 실패로 미리보기 이미지 생성 실패");
            return {};
        }
        report.log(LogLevel::info, "✅ PDF 변환 완료: " + *pdf);
        // A job stopped during the conversion makes no page images, and the
        // intermediate PDF goes as it would after them.
        try {
            report.stop_if_cancelled();
        } catch (...) {
            converter.remove_pdf();
            throw;
        }
        std::vector<std::string> images = converter.convert_pdf_to_images(folder);
        if (images.empty()) {
            report.log(LogLevel::warning, "미리보기 이미지 생성 실패");
            return answer;
        }
        for (const auto &name : images) {
            answer.push_back("preview/" + name);
            report.log(LogLevel::debug, "   - 페이지 이미지: " + name);
        }
        report.log(LogLevel::info, "✅ 미리보기 이미지 " + std::to_string(answer.size()) + "개 생성 완료");
        converter.remove_pdf();
    } catch (const std::exception &e) {
        report.log(LogLevel::error, std::string("미리보기 이미지 생성 실패: ") + e.what());
        report.print_trace(std::current_exception());
    } catch (...) {
        // A stopped job leaves no preview folder it made and put nothing in
        // (rmdir takes only an empty one).
        if (!made.empty()) ::rmdir(made.c_str());
        throw;
    }
    return answer;
}

void create_table_of_contents(cache::ReportObject &report, ReportDocument &doc) {
    // The dot leader: 44 middle dots (U+00B7).
    std::string dot_leader;
    for (int i = 0; i < 44; ++i) dot_leader += "\u00B7";
    try {
        doc.writer().add_heading("목 차", 1);
        doc.writer().add_paragraph("");
        std::vector<CsvRecord> rows;
        for (const auto &section : report.sections_in_order()) {
            rows.push_back({section.order + ". " + doc.text_of(section.name), dot_leader, ""});
            for (const auto &subsection : report.subsections_in_order(section.name)) {
                std::string number = std::to_string(common::text::parse_int(subsection.order));
                rows.push_back({"    " + number + ") " + doc.text_of(subsection.name), "", ""});
            }
        }
        doc.writer().add_table(rows, {"", "", ""}, true);
        doc.writer().add_paragraph("");
        doc.writer().add_page_break();
    } catch (const std::exception &e) {
        report.log(LogLevel::error, std::string("목차 생성 실패: ") + e.what());
        report.print_trace(std::current_exception());
    }
}

}  // namespace plancraft::output
