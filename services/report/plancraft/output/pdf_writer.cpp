/*
 * Lays the report out in the document's main writer. The header, footer, title heading and notice
 * go in first; then the outline walk is handed a PdfPlacer, whose overrides turn the walk's steps
 * into writer calls. The placer keeps no layout state of its own, so the order of the calls alone
 * decides the order on the page.
 */
#include "services/report/plancraft/output/pdf_writer.hpp"

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/base/document_readers.hpp"
#include "services/report/plancraft/cache/content_text.hpp"
#include "services/report/plancraft/output/section_walk.hpp"

namespace plancraft::output {

namespace {

using common::Value;

// The caption of a figure from its own data file: "[그림] " + str(title) when
// the record holds <record_key>.options.title.
std::optional<std::string> caption_of(const std::string &path, const char *record_key) {
    // Each level is tested before it is read, so a record lacking one gives a figure without a
    // caption rather than an error. With record_key "k", {"k": {"options": {"title": "Sales"}}}
    // gives "[그림] Sales".
    Value record = common::loads(plancraft::read_utf8_text(path));
    if (!cache::json_contains(record, record_key)) return std::nullopt;
    const Value &data = cache::json_item(record, record_key);
    if (!cache::json_contains(data, "options")) return std::nullopt;
    const Value &options = cache::json_item(data, "options");
    if (!cache::json_contains(options, "title")) return std::nullopt;
    return "[그림] " + common::py_str(cache::json_item(options, "title"));
}

// The order number of a heading without its leading zeros, as int() reads it.
std::string order_number(const std::string &order) { return std::to_string(common::text::parse_int(order)); }

// Images between spacings, figures captioned from their data file, every
// table with borders.
class PdfPlacer final : public Placer {
  public:
    PdfPlacer(cache::ReportObject &report, ReportDocument &doc) : report_(report), doc_(doc) {}

    void section_heading(const cache::Ordered &, const std::string &text) override {
        doc_.writer().add_heading(text, 2);
    }
    void subsection_begins(const cache::Ordered &, const cache::Ordered &subsection, const std::string &text) override {
        // Order "03" with text "Market" becomes "3) Market", one heading level below its section.
        doc_.writer().add_heading(order_number(subsection.order) + ") " + text, 3);
    }
    // Nothing to add here: subsection_begins has already written the heading.
    void subsection_named(const cache::Ordered &, const std::string &) override {}
    void chart(const Subsection &sub, const std::string &name) override {
        place_image(common::paths::join(sub.folder, name));
    }
    void text(const Subsection &sub) override {
        place_plain_text(report_, doc_, sub, [&](const std::string &line) { doc_.writer().add_paragraph(line); });
    }
    bool places(const FigureKind &) const override { return true; }
    void figure(const Subsection &sub, const FigureKind &kind, const std::string &image,
                const std::optional<std::string> &data) override {
        if (data) {
            // The caption goes in ahead of the image and so stands above it. An exception while
            // reading the data file leaves before place_image, and the image is then not placed
            // either.
            if (auto caption = caption_of(common::paths::join(sub.folder, *data), kind.record_key))
                doc_.writer().add_caption(*caption);
        }
        place_image(common::paths::join(sub.folder, image));
    }
    // The false asks for borders; true would make the table borderless.
    void table(const CsvTable &table) override { doc_.writer().add_table(table.data, table.header, false); }
    void page_break() override { doc_.writer().add_page_break(); }

  private:
    void place_image(const std::string &path) {
        // Spacing on both sides means two images in a row are 10 apart, not 5.
        doc_.writer().add_spacing(5);
        doc_.writer().add_image(path);
        doc_.writer().add_spacing(5);
    }

    // Both are borrowed, so they must outlive the placer.
    cache::ReportObject &report_;
    ReportDocument &doc_;
};

}  // namespace

bool create_pdf_document(cache::ReportObject &report, ReportDocument &doc, const std::string &title,
                         const HostRef &cache_paths) {
    return write_logged(report, "PDF 문서 생성 실패: ", [&] {
        // Looked up before the first writer call, so a failure here leaves the writer untouched.
        std::string folder = report.cache_folder(cache_paths);
        doc.writer().set_header(title, "left");
        doc.writer().set_footer(FOOTER_NOTICE, "right");
        doc.writer().add_heading(title, 1);
        doc.writer().add_tooltip("이 문서는 MORVO 으로 작성된 문서입니다.");
        doc.writer().add_spacing(10);
        PdfPlacer placer(report, doc);
        walk_sections(report, doc, folder, placer);
        report.log(LogLevel::debug, "PDF 문서 생성 완료");
    });
}

}  // namespace plancraft::output
