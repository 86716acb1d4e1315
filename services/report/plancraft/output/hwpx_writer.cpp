#include "services/report/plancraft/output/hwpx_writer.hpp"

#include <exception>
#include <string_view>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "services/report/plancraft/base/document_readers.hpp"
#include "services/report/plancraft/cache/content_text.hpp"
#include "services/report/plancraft/output/section_walk.hpp"

namespace plancraft::output {

// Named rather than anonymous: the unity build joins this file with the
// other writers, whose steps carry the same names.
namespace hwpx_steps {

using common::Value;

// Every operation reaches the companion PDF as well; empty paragraphs set
// images and tables apart, figures carry no caption (their data file is only
// checked to be JSON) and tables carry style numbers.
class HwpxPlacer final : public Placer {
  public:
    HwpxPlacer(cache::ReportObject &report, ReportDocument &doc, WordWriter &out)
        : report_(report), doc_(doc), out_(out) {}

    void section_heading(const cache::Ordered &section, const std::string &text) override {
        report_.log(LogLevel::debug, "섹션 " + section.order + " (" + text + ") 처리 시작");
        out_.add_paragraph("");
        out_.add_heading(text, 2);
    }
    void subsection_begins(const cache::Ordered &section, const cache::Ordered &subsection,
                           const std::string &text) override {
        report_.log(LogLevel::debug, "하위섹션 " + section.order + "-" + subsection.order + " (" + text + ") 처리");
    }
    // The heading follows the naming of the files: a name that fails leaves it out.
    void subsection_named(const cache::Ordered &subsection, const std::string &text) override {
        out_.add_paragraph("");
        out_.add_heading(heading_number(subsection.order) + ") " + text, 3);
    }
    void chart(const Subsection &sub, const std::string &name) override {
        place_image(common::paths::join(sub.folder, name));
    }
    // The newest content file's paragraphs and one empty paragraph after
    // them. Choosing the file is inside the guard: a stray copy costs only
    // this text.
    void text(const Subsection &sub) override {
        std::vector<std::string> files = listed(sub, "-content-*.json");
        if (files.empty()) return;
        try {
            StoredText stored = read_stored_text(doc_, sub, files);
            if (stored.template_hides || stored.file_hides) {
                report_.log(LogLevel::debug,
                            "섹션 " + sub.section_text + "-" + sub.subsection_text + "의 내용은 표시하지 않습니다.");
            } else if (stored.content) {
                for (const auto &line : content_paragraphs(report_, *stored.content)) out_.add_paragraph(line);
            }
            out_.add_paragraph("");
        } catch (const std::exception &e) {
            report_.log(LogLevel::error, std::string("콘텐츠 파일 처리 실패: ") + e.what());
        }
    }
    bool places(const FigureKind &) const override { return true; }
    // A flowchart without its own data file is left out.
    void figure(const Subsection &sub, const FigureKind &kind, const std::string &image,
                const std::optional<std::string> &data) override {
        if (data)
            common::loads(plancraft::read_utf8_text(common::paths::join(sub.folder, *data)));
        else if (std::string_view(kind.kind) == "flowchart")
            return;
        place_image(common::paths::join(sub.folder, image));
    }
    void table(const CsvTable &table) override {
        out_.add_paragraph("");
        out_.add_table(table.data, table.header, true);
        out_.add_paragraph("");
    }
    void page_break() override { out_.add_page_break(); }

  private:
    void place_image(const std::string &path) {
        out_.add_paragraph("");
        out_.add_image(path);
        out_.add_paragraph("");
    }

    cache::ReportObject &report_;
    ReportDocument &doc_;
    WordWriter &out_;
};

// The project metadata must be there before anything is placed; only its
// created_at is shown.
void read_metadata(cache::ReportObject &report, const std::string &folder) {
    std::string path = common::paths::join(folder, "000_metadata.json");
    report.log(LogLevel::debug, "메타데이터 파일 경로: " + path);
    Value metadata = common::loads(plancraft::read_utf8_text(path));
    if (!metadata.is_object())
        throw common::TypeError("'" + cache::json_type_name(metadata) + "' object has no attribute 'get'");
    const Value *created = common::member(metadata, "created_at");
    report.log(LogLevel::debug, "메타데이터 로드 완료: " + (created ? common::py_str(*created) : "알 수 없음"));
}

}  // namespace hwpx_steps

bool create_hwp_document(cache::ReportObject &report, ReportDocument &doc, WordWriter &out, const std::string &title,
                         const HostRef &cache_paths) {
    return write_logged(report, "HWP 문서 생성 실패: ", [&] {
        std::string folder = report.cache_folder(cache_paths);
        report.log(LogLevel::debug, "캐시 디렉토리: " + folder);
        hwpx_steps::read_metadata(report, folder);

        report.log(LogLevel::debug, "문서 제목 추가: " + title);
        out.add_heading(title, 1);
        out.add_paragraph("");
        out.add_paragraph("");
        out.add_tooltip("이 문서는 MORVO 으로 작성된 문서입니다.");
        out.add_paragraph("");

        hwpx_steps::HwpxPlacer placer(report, doc, out);
        walk_sections(report, doc, folder, placer);
        report.log(LogLevel::debug, "HWP 문서 생성 완료");
    });
}

}  // namespace plancraft::output
