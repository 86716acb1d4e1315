// The report document as the output stages see it: its writer objects, the
// few attributes and methods assembly, saving, previews and the PDF writer
// use, and the host's converter. The outline (order maps, safe names, cache
// folder, logger) comes through the cache group's ReportObject. The stages
// are plain C++ over these ports; module/host_output.* implements them over
// the Python instance, looking each attribute up at the time of the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "services/report/plancraft/cache/csv_writer.hpp"
#include "services/report/plancraft/cache/report_object.hpp"

namespace plancraft::output {

using cache::CsvRecord;
using cache::HostRef;
using plancraft::LogLevel;

class WordWriter;
class SlideDeck;

// One writer object (the document's `doc` or `secondary_doc`). Texts are
// positional, the rest keywords, as the host's writers take them.
class Writer {
  public:
    virtual ~Writer() = default;
    virtual void set_header(const std::string &text, const char *align) = 0;
    virtual void set_footer(const std::string &text, const char *align) = 0;
    virtual void add_heading(const std::string &text, int level) = 0;
    virtual void add_tooltip(const std::string &text) = 0;
    virtual void add_spacing(int amount) = 0;
    virtual void add_paragraph(const std::string &text) = 0;
    // add_paragraph(text, font_size=10, align="center")
    virtual void add_caption(const std::string &text) = 0;
    virtual void add_image(const std::string &path) = 0;
    // add_table(data=, header=), and with `borderless` also options= the
    // border-fill style of a table without borders.
    virtual void add_table(const std::vector<CsvRecord> &data, const CsvRecord &header, bool borderless) = 0;
    virtual void add_page_break() = 0;
    // save(path), with include_toc=False when `pdf`.
    virtual void save(const std::string &path, bool pdf) = 0;
};

enum class WriterKind { hwp, pdf, docx, pptx, other };

// A slide deck that the template builder left for saving (_pptx_generated_path).
struct GeneratedDeck {
    bool present = false;  // the attribute exists
    bool usable = false;   // its value is true and names something that exists
    std::string shown;     // str() of the value
    std::string path;      // the value as a file-system path (when usable)
};

class ReportDocument {
  public:
    virtual ~ReportDocument() = default;

    virtual Writer &writer() = 0;     // self.doc, looked up at each call
    virtual Writer &companion() = 0;  // self.secondary_doc

    // str(value) of a host value (a section or subsection name).
    virtual std::string text_of(const HostRef &value) = 0;

    // ---- assembly ----
    // The document has `doc` and it is not None.
    virtual bool has_writer() = 0;
    virtual void initialize_document() = 0;
    // str(self._get_service_name(sections, business_info)) when that counts as true.
    virtual std::optional<std::string> service_title(const HostRef &sections, const HostRef &business_info) = 0;
    // business_info's value under `key` when business_info counts as true and
    // holds the key (the value stays a host value).
    virtual std::optional<HostRef> business_value(const HostRef &business_info, const char *key) = 0;
    // The business overview's text: sections["executive_summary"]["business_overview"]
    // when both keys are there; a map gives its "content" ("" when absent),
    // anything else its str(). A content that is not text is common::TypeError.
    virtual std::optional<std::string> overview_text(const HostRef &sections) = 0;
    // cache_paths["metadata"] as a path, when cache_paths counts as true and holds it.
    virtual std::optional<std::string> metadata_path(const HostRef &cache_paths) = 0;
    // self.executive_summary = a host value / a JSON value / None.
    virtual void set_summary(const HostRef &value) = 0;
    virtual void set_summary_json(const common::Value *value) = 0;
    // Which of HWPDocument, PDFDocument, DOCXDocument, PPTXGenerator (in this
    // order) the writer object is an instance of; `type_name` gets type(doc).__name__.
    virtual WriterKind writer_kind(std::string &type_name) = 0;
    // Whether self.<method> is the module's own (not replaced on the
    // instance, in a subclass or on the class): the stage then runs the C++
    // behind it itself rather than calling the method.
    virtual bool method_is_own(const char *method) = 0;
    // self.<method>(title, sections, cache_paths)
    virtual void run_writer(const char *method, const std::string &title, const HostRef &sections,
                            const HostRef &cache_paths) = 0;
    // The operations of the HWPX walk (every one reaching the companion PDF
    // too) and of the DOCX walk (on `doc` alone); the slide deck's port.
    virtual WordWriter &hwpx_writer() = 0;
    virtual WordWriter &docx_writer() = 0;
    virtual SlideDeck &slide_deck() = 0;

    // ---- saving ----
    virtual std::string absolute_path(const std::string &path) = 0;  // self._ensure_absolute_path(path)
    virtual void make_folders(const std::string &folder) = 0;        // BaseServiceClient.safe_makedirs
    virtual bool output_format_is(const char *format) = 0;
    virtual HostRef output_format() = 0;  // self.output_format as stored
    virtual bool has_companion() = 0;     // self.secondary_doc counts as true
    virtual GeneratedDeck generated_deck() = 0;
    virtual void drop_generated_deck() = 0;  // del self._pptx_generated_path
    // A copy carrying the permission bits and the access and modification times.
    virtual void copy_file(const std::string &from, const std::string &to) = 0;

    // ---- the PDF writer ----
    virtual bool page_breaks_enabled() = 0;  // self.enable_pagebreak counts as true
    // templates.get(section, {}).get(subsection) is a SectionConfig whose requires_hide is true.
    virtual bool template_hides(const HostRef &section, const HostRef &subsection) = 0;
};

// The host's document converter, for page previews.
class Converter {
  public:
    virtual ~Converter() = default;
    // Puts the folder that holds the report package's `services` folder at the
    // front of the module search path unless it is there, then calls
    // document_converter.get_converter().
    virtual void open() = 0;
    // convert_to_pdf(document_path, Path(preview_folder)); the PDF's path as
    // str(Path(result)), nullopt when the result counts as false.
    virtual std::optional<std::string> convert_to_pdf(const std::string &document_path,
                                                      const std::string &preview_folder) = 0;
    // _convert_pdf_to_images(Path(pdf), Path(preview_folder), dpi=150): the
    // images' file names in the order given (none when the result is false).
    virtual std::vector<std::string> convert_pdf_to_images(const std::string &preview_folder) = 0;
    // os.remove of the value convert_to_pdf answered; a failure is ignored.
    virtual void remove_pdf() = 0;
};

}  // namespace plancraft::output
