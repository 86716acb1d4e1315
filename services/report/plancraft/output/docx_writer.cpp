/*
 * Writes a report into a Word document through the WordWriter port. create_docx_document checks
 * the cache folder, places the title and hands a DocxPlacer to walk_sections, which drives the
 * order of the report. The placer turns each callback into headings, paragraphs, images, tables or
 * page breaks on the same writer, so the order of the calls is the order on the page. Captions
 * come from a figure's JSON data file when there is one, else from fixed texts.
 */
#include "services/report/plancraft/output/docx_writer.hpp"

#include <string_view>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "services/report/plancraft/base/document_readers.hpp"
#include "services/report/plancraft/output/section_walk.hpp"

namespace plancraft::output {

// Named rather than anonymous: the unity build joins this file with the
// other writers, whose steps carry the same names.
namespace docx_steps {

using common::Value;

// The caption of a figure whose data file gives no title.
const char *fallback_caption(const FigureKind &kind) {
    // A kind other than the first two gets the sequence diagram caption, so a new figure kind
    // needs its own branch here.
    std::string_view name = kind.kind;
    if (name == "diagram") return "[그림] 다이어그램";
    if (name == "flowchart") return "[그림] 플로우차트";
    return "[그림] 시퀀스 다이어그램";
}

// "[그림] " + str(title) when the record holds <record_key>.options.title as
// nested objects; any member that is missing or not an object keeps the
// kind's fallback caption.
std::string caption_of(const std::string &path, const FigureKind &kind) {
    // A file that cannot be read or parsed throws instead of giving the fallback, which covers
    // only valid JSON without the nested title.
    Value record = common::loads(plancraft::read_utf8_text(path));
    const Value *data = record.is_object() ? common::member(record, kind.record_key) : nullptr;
    const Value *options = data && data->is_object() ? common::member(*data, "options") : nullptr;
    const Value *title = options && options->is_object() ? common::member(*options, "title") : nullptr;
    if (!title) return fallback_caption(kind);
    // A string is taken as it is; another JSON value goes through py_str, so a title of 3 gives
    // "[그림] 3".
    return "[그림] " + (title->is_string() ? title->get<std::string>() : common::py_str(*title));
}

// Every image captioned in the "Caption" style between empty paragraphs;
// gantt charts are not shown.
class DocxPlacer final : public Placer {
  public:
    // The placer only borrows the report, the document and the writer, so all three must outlive
    // the walk.
    DocxPlacer(cache::ReportObject &report, ReportDocument &doc, WordWriter &out)
        : report_(report), doc_(doc), out_(out) {}

    void section_heading(const cache::Ordered &, const std::string &text) override {
        report_.log(LogLevel::debug, "섹션 처리 중: " + text);
        out_.add_heading(text, 1);
    }
    void subsection_begins(const cache::Ordered &, const cache::Ordered &subsection, const std::string &text) override {
        report_.log(LogLevel::debug, "하위 섹션 처리 중: " + text);
        // Level 2 sits under the level 1 section headings and the level 0 title.
        out_.add_heading(heading_number(subsection.order) + ") " + text, 2);
    }
    // Nothing is left to do here because subsection_begins has already written the heading. The
    // heading therefore does not depend on this later step, unlike in the HWPX writer, which
    // writes it here.
    void subsection_named(const cache::Ordered &, const std::string &) override {}
    void chart(const Subsection &sub, const std::string &name) override {
        // The folder is normalized before the name is added, so "a//b/" and "x.png" give
        // "a/b/x.png". Charts share one fixed caption and no data file is read for them.
        place_figure(common::paths::normpath(sub.folder) + "/" + name, "[그림] 차트");
    }
    void text(const Subsection &sub) override {
        place_plain_text(report_, doc_, sub, [&](const std::string &line) { out_.add_paragraph(line); });
    }
    // Wrapping the kind in a string_view makes this a comparison of text, not of pointers.
    bool places(const FigureKind &kind) const override { return std::string_view(kind.kind) != "gantt"; }
    void figure(const Subsection &sub, const FigureKind &kind, const std::string &image,
                const std::optional<std::string> &data) override {
        // The caption is worked out before anything is placed, so a broken data file throws while
        // the document still has no part of this figure.
        std::string caption = data ? caption_of(common::paths::join(sub.folder, *data), kind) : fallback_caption(kind);
        place_figure(common::paths::join(sub.folder, image), caption);
    }
    void table(const CsvTable &table) override { out_.add_table(table.data, table.header, false); }
    void page_break() override { out_.add_page_break(); }

  private:
    // The caption must directly follow its image, with the empty paragraphs outside the pair. If
    // add_image throws, the first empty paragraph is already in the document and no caption
    // follows.
    void place_figure(const std::string &path, const std::string &caption) {
        out_.add_paragraph("");
        out_.add_image(path);
        out_.add_caption(caption);
        out_.add_paragraph("");
    }

    cache::ReportObject &report_;
    ReportDocument &doc_;
    WordWriter &out_;
};

}  // namespace docx_steps

bool create_docx_document(cache::ReportObject &report, ReportDocument &doc, WordWriter &out, const std::string &title,
                          const HostRef &cache_paths) {
    return write_logged(report, "DOCX 문서 생성 실패: ", [&] {
        report.log(LogLevel::debug, "DOCX 문서 생성 시작");
        CacheDirEntry cache_dir = out.cache_dir(cache_paths);
        // This check comes before the first add call, so a bad folder leaves the writer untouched.
        // The test uses the path, while the message uses the entry's shown form.
        if (cache_dir.path.empty() || !common::paths::exists(cache_dir.path))
            throw common::ValueError("Invalid cache directory: " + cache_dir.shown);
        out.add_heading(title, 0);
        docx_steps::DocxPlacer placer(report, doc, out);
        walk_sections(report, doc, cache_dir.path, placer);
        // Reached only when the walk returns normally; an exception that leaves it skips this line
        // and goes to write_logged.
        report.log(LogLevel::debug, "DOCX 문서 생성 완료");
    });
}

}  // namespace plancraft::output
