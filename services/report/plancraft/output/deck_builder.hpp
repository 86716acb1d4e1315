// The slide deck of a report job whose output format is pptx: the
// subsection lookups in the cache folder, the records of one subsection, the
// template build (one record list handed to the slide generator in one call)
// and the older slide-by-slide build. Plain C++ over the cache group's
// ReportObject, the output group's ReportDocument and the SlideDeck port
// below; module/host_deck.* implements the port over the Python instance.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "services/report/plancraft/cache/report_object.hpp"
#include "services/report/plancraft/output/deck_layout.hpp"
#include "services/report/plancraft/output/report_document.hpp"

namespace plancraft::output {

// One subsection's place in the cache folder.
struct SubsectionFiles {
    HostRef section, subsection;
    std::string section_order, subsection_order;
    std::string cache_dir;
};

// The layout choice and the text cut as the record builders reach them:
// through the document in the module (a method put on the instance is the
// one called).
class DeckSteps {
  public:
    virtual ~DeckSteps() = default;
    // self._select_optimal_layout(title, content, image_path, table_data)
    virtual std::string select_layout(const std::string &title, const std::string &content,
                                      const std::optional<std::string> &image_path,
                                      const std::optional<std::vector<cache::CsvRecord>> &table_data) = 0;
    // self._split_text_into_chunks(content, chunk_size=...)
    virtual std::vector<std::string> split_chunks(const std::string &content, size_t chunk_size) = 0;
};

// The slide generator (the document's `doc`) and the deck attributes of the document.
class SlideDeck : public DeckSteps {
  public:
    // SlideContent(**fields), the class looked up on the report module at the call.
    virtual HostRef slide_record(const std::vector<cache::RecordField> &fields) = 0;
    // doc.generate_with_template(records, path): the value it returned, unchanged.
    virtual HostRef generate_with_template(const std::vector<HostRef> &records, const std::string &path) = 0;
    // The template build's steps, reached through the document so that a
    // method put on the instance is the one called; answers pass on unchanged.
    // self.<method>(section, subsection, section_order, subsection_order, cache_dir)
    virtual HostRef subsection_lookup(const char *method, const SubsectionFiles &sub) = 0;
    // self._create_subsection_slides(title, text, figure, table) as a list of records.
    virtual std::vector<HostRef> subsection_records(const std::string &title, const HostRef &text,
                                                    const HostRef &figure, const HostRef &table) = 0;
    // self._get_pptx_subtitle(sections)
    virtual HostRef subtitle(const HostRef &sections) = 0;
    // self._collect_all_contents_for_pptx(title, sections, cache_dir, cache_paths) as a list of records.
    virtual std::vector<HostRef> all_contents(const std::string &title, const HostRef &sections,
                                              const std::string &cache_dir, const HostRef &cache_paths) = 0;
    // self._sanitize_filename(text)
    virtual std::string sanitize_text(const std::string &text) = 0;
    // self._pptx_generated_path = value
    virtual void set_generated_path(const HostRef &value) = 0;
    // self._pptx_generated_path = path (a file in the cache folder)
    virtual void set_generated_file(const std::string &path) = 0;
    // str(self.timestamp) when the document has the attribute.
    virtual std::optional<std::string> timestamp() = 0;
    // self.business_info when the document has the attribute.
    virtual std::optional<HostRef> business_info() = 0;
    // The value is a str or None.
    virtual bool is_text_or_none(const HostRef &value) = 0;
    // cache_paths.get("cache_dir", ""), as the file system's bytes.
    virtual std::string cache_dir(const HostRef &cache_paths) = 0;

    // The slide-by-slide calls on doc.
    virtual void add_title_slide(const std::string &title) = 0;
    // add_content_slide(record), with auto_select_layout=False for a section slide.
    virtual void add_content_slide(const HostRef &record, bool section_slide) = 0;
    virtual void add_image_slide(const std::string &title, const std::string &image_path) = 0;
    virtual void add_table_slide(const std::string &title, const cache::CsvRecord &headers,
                                 const std::vector<cache::CsvRecord> &data) = 0;
};

// _load_subsection_content: the newest content file's text, "" when there is
// none, when the template or the file hides it, or on a failure (logged
// "콘텐츠 로드 실패: ..."). A null `content` gives "".
std::string load_subsection_content(cache::ReportObject &report, ReportDocument &doc, const SubsectionFiles &sub);

// _load_subsection_images: the first PNG in code-point order of the first
// kind of chart, diagram, flowchart, sequence that has one, as
// normpath(cache_dir) + "/" + name. Never fails, never logs.
std::optional<std::string> load_subsection_images(cache::ReportObject &report, const SubsectionFiles &sub);

// _load_subsection_table: the records of the first table CSV in code-point
// order; nullopt when there is none or on a failure (logged "테이블 로드 실패: ...").
std::optional<std::vector<cache::CsvRecord>> load_subsection_table(cache::ReportObject &report,
                                                                   const SubsectionFiles &sub);

// The fields of one slide record (named fields only; unset ones are left out).
struct SlideFields {
    std::string title;
    std::optional<std::string> content, layout, image_path;
    std::optional<cache::CsvRecord> table_headers;
    std::optional<std::vector<cache::CsvRecord>> table_data;
};

// _create_subsection_slides without the records built: the layout is logged.
std::vector<SlideFields> subsection_slides(cache::ReportObject &report, DeckSteps &steps,
                                           const std::string &subsection_title, const std::string &content,
                                           const std::optional<std::string> &image_path,
                                           const std::optional<std::vector<cache::CsvRecord>> &table_data);

// The record of `fields` (keywords only).
HostRef make_slide_record(SlideDeck &deck, const SlideFields &fields);

// The title of a subsection's slides: the order without its leading zero for
// 01 to 09, the order's integer value from 10 on, ") " and the name.
std::string subsection_title(const std::string &order, const std::string &name);

// _get_pptx_subtitle: business_info's report_type, else its document_type,
// when that is a str or None; nullopt stands for "". Never fails.
std::optional<HostRef> pptx_subtitle(ReportDocument &doc, SlideDeck &deck);

// _collect_all_contents_for_pptx
std::vector<HostRef> collect_all_contents(cache::ReportObject &report, ReportDocument &doc, SlideDeck &deck,
                                          const std::string &title, const HostRef &sections,
                                          const std::string &cache_dir);

// _create_pptx_document_v2 and _create_pptx_document: true, or the failure
// logged, its trace printed and raised again.
bool create_pptx_document_v2(cache::ReportObject &report, ReportDocument &doc, SlideDeck &deck,
                             const std::string &title, const HostRef &sections, const HostRef &cache_paths);
bool create_pptx_document(cache::ReportObject &report, ReportDocument &doc, SlideDeck &deck, const std::string &title,
                          const HostRef &cache_paths);

}  // namespace plancraft::output
