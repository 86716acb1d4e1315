#include "services/report/plancraft/output/assembly.hpp"

#include <exception>
#include <functional>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/base/document_readers.hpp"
#include "services/report/plancraft/cache/content_text.hpp"
#include "services/report/plancraft/output/deck_builder.hpp"
#include "services/report/plancraft/output/docx_writer.hpp"
#include "services/report/plancraft/output/hwpx_writer.hpp"
#include "services/report/plancraft/output/pdf_writer.hpp"

namespace plancraft::output {

namespace {

constexpr const char *DEFAULT_TITLE = "사업계획서";

// The summary of step 4: business_info's, else the metadata file's, else none.
void refresh_summary(cache::ReportObject &report, ReportDocument &doc, const AssemblyArgs &args) {
    doc.set_summary_json(nullptr);
    if (auto stored = doc.business_value(args.business_info, "executive_summary")) {
        doc.set_summary(*stored);
        return;
    }
    std::optional<std::string> path = doc.metadata_path(args.cache_paths);
    if (!path) return;
    try {
        common::Value metadata = common::loads(plancraft::read_utf8_text(*path));
        if (cache::json_contains(metadata, "executive_summary"))
            doc.set_summary_json(&cache::json_item(metadata, "executive_summary"));
    } catch (const std::exception &e) {
        report.log(LogLevel::warning, std::string("메타데이터 파일 읽기 실패: ") + e.what());
    }
}

// USE_PPTX_V2, "true" when unset, lower-cased and not trimmed.
bool deck_version_2() {
    std::string choice = common::text::lower(common::env::get_or("USE_PPTX_V2", "true"));
    return choice == "true" || choice == "1" || choice == "yes" || choice == "on";
}

// The writer method `method` of the document: the module's own runs here,
// a replaced one is called.
void run_writer(ReportDocument &doc, const char *method, const std::string &title, const AssemblyArgs &args,
                const std::function<void()> &own) {
    if (doc.method_is_own(method))
        own();
    else
        doc.run_writer(method, title, args.sections, args.cache_paths);
}

void dispatch(cache::ReportObject &report, ReportDocument &doc, const std::string &title, const AssemblyArgs &args) {
    std::string type_name;
    switch (doc.writer_kind(type_name)) {
        case WriterKind::hwp:
            report.log(LogLevel::debug, "HWP 문서 생성 시작");
            run_writer(doc, "_create_hwp_document", title, args,
                       [&] { create_hwp_document(report, doc, doc.hwpx_writer(), title, args.cache_paths); });
            return;
        case WriterKind::pdf:
            report.log(LogLevel::debug, "PDF 문서 생성 시작");
            run_writer(doc, "_create_pdf_document", title, args,
                       [&] { create_pdf_document(report, doc, title, args.cache_paths); });
            return;
        case WriterKind::docx:
            report.log(LogLevel::debug, "DOCX 문서 생성 시작");
            run_writer(doc, "_create_docx_document", title, args,
                       [&] { create_docx_document(report, doc, doc.docx_writer(), title, args.cache_paths); });
            return;
        case WriterKind::pptx:
            report.log(LogLevel::debug, "PPTX 문서 생성 시작");
            if (deck_version_2()) {
                report.log(LogLevel::debug, "PPTX v2 방식 사용 (템플릿 직접 수정, 배경/로고 유지)");
                run_writer(doc, "_create_pptx_document_v2", title, args, [&] {
                    create_pptx_document_v2(report, doc, doc.slide_deck(), title, args.sections, args.cache_paths);
                });
            } else {
                report.log(LogLevel::debug, "PPTX v1 방식 사용 (기존 방식)");
                run_writer(doc, "_create_pptx_document", title, args,
                           [&] { create_pptx_document(report, doc, doc.slide_deck(), title, args.cache_paths); });
            }
            return;
        case WriterKind::other:
            break;
    }
    throw common::ValueError("지원하지 않는 문서 유형입니다: " + type_name);
}

}  // namespace

void create_document(cache::ReportObject &report, ReportDocument &doc, const AssemblyArgs &args) {
    try {
        if (!doc.has_writer()) {
            report.log(LogLevel::debug, "문서 객체 초기화 필요");
            doc.initialize_document();
        }
        std::optional<std::string> service = doc.service_title(args.sections, args.business_info);
        std::string title = service ? *service : DEFAULT_TITLE;
        refresh_summary(report, doc, args);
        dispatch(report, doc, title, args);
        report.log(LogLevel::debug, "\n=== 문서 생성 완료 ===");
    } catch (const std::exception &e) {
        report.log(LogLevel::error, std::string("\n[ERROR] 문서 생성 실패: ") + e.what());
        report.print_trace(std::current_exception());
        throw;
    }
}

ServiceName get_service_name(cache::ReportObject &report, ReportDocument &doc, const HostRef &sections,
                             const HostRef &business_info) {
    try {
        for (const char *key : {"product_name", "business_name"})
            if (auto stored = doc.business_value(business_info, key)) return {stored, std::nullopt};
        std::optional<std::string> overview = doc.overview_text(sections);
        if (!overview) return {};
        std::string first_line = overview->substr(0, overview->find('\n'));
        return {std::nullopt, common::text::cp_slice(common::text::strip(first_line), 0, 20)};
    } catch (const std::exception &e) {
        report.log(LogLevel::error, std::string("서비스명 추출 실패: ") + e.what());
        return {};
    }
}

}  // namespace plancraft::output
