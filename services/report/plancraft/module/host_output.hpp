// The output group's ports (output/report_document.hpp) over Python: the
// report document and its writer objects, and the host's document converter.
// Made and dropped with the GIL held; their methods take the GIL for each
// Python call alone (call_python), and every attribute is looked up at the
// time of the call, so a writer or method a test put on the instance is the
// one called.
#pragma once

#include <optional>
#include <string>

#include "common/py/pybind.hpp"
#include "services/report/plancraft/module/host_deck.hpp"
#include "services/report/plancraft/module/host_writers.hpp"
#include "services/report/plancraft/output/report_document.hpp"
#include "services/report/plancraft/output/save.hpp"

namespace plancraft::bind {

// self.<attribute> (doc or secondary_doc) as a writer.
class PyWriter final : public output::Writer {
  public:
    PyWriter(py::handle self, const char *attribute) : self_(self), attribute_(attribute) {}
    void set_header(const std::string &text, const char *align) override;
    void set_footer(const std::string &text, const char *align) override;
    void add_heading(const std::string &text, int level) override;
    void add_tooltip(const std::string &text) override;
    void add_spacing(int amount) override;
    void add_paragraph(const std::string &text) override;
    void add_caption(const std::string &text) override;
    void add_image(const std::string &path) override;
    void add_table(const std::vector<output::CsvRecord> &data, const output::CsvRecord &header,
                   bool borderless) override;
    void add_page_break() override;
    void save(const std::string &path, bool pdf) override;

  private:
    py::object target() const;
    py::handle self_;  // owned by the PyReportDocument that holds this writer
    const char *attribute_;
};

class PyReportDocument final : public output::ReportDocument {
  public:
    explicit PyReportDocument(py::object self);
    ~PyReportDocument() override;

    output::Writer &writer() override { return doc_; }
    output::Writer &companion() override { return secondary_; }
    std::string text_of(const cache::HostRef &value) override;

    bool has_writer() override;
    void initialize_document() override;
    std::optional<std::string> service_title(const cache::HostRef &sections,
                                             const cache::HostRef &business_info) override;
    std::optional<cache::HostRef> business_value(const cache::HostRef &business_info, const char *key) override;
    std::optional<std::string> overview_text(const cache::HostRef &sections) override;
    std::optional<std::string> metadata_path(const cache::HostRef &cache_paths) override;
    void set_summary(const cache::HostRef &value) override;
    void set_summary_json(const common::Value *value) override;
    output::WriterKind writer_kind(std::string &type_name) override;
    bool method_is_own(const char *method) override;
    void run_writer(const char *method, const std::string &title, const cache::HostRef &sections,
                    const cache::HostRef &cache_paths) override;
    output::WordWriter &hwpx_writer() override { return hwpx_; }
    output::WordWriter &docx_writer() override { return docx_; }
    output::SlideDeck &slide_deck() override { return deck_; }

    std::string absolute_path(const std::string &path) override;
    void make_folders(const std::string &folder) override;
    bool output_format_is(const char *format) override;
    cache::HostRef output_format() override;
    bool has_companion() override;
    output::GeneratedDeck generated_deck() override;
    void drop_generated_deck() override;
    void copy_file(const std::string &from, const std::string &to) override;

    bool page_breaks_enabled() override;
    bool template_hides(const cache::HostRef &section, const cache::HostRef &subsection) override;

  private:
    py::object self_;
    PyWriter doc_;
    PyWriter secondary_;
    PyWordWriter hwpx_;
    PyWordWriter docx_;
    PySlideDeck deck_;
};

// The host module document_converter, reached as the report module reaches it.
class PyConverter final : public output::Converter {
  public:
    PyConverter() = default;
    ~PyConverter() override;
    void open() override;
    std::optional<std::string> convert_to_pdf(const std::string &document_path,
                                              const std::string &preview_folder) override;
    std::vector<std::string> convert_pdf_to_images(const std::string &preview_folder) override;
    void remove_pdf() override;

  private:
    py::object converter_;
    py::object pdf_answer_;  // what convert_to_pdf answered
};

// A table row as the host's writers take it: a list of str.
py::list cell_list(const output::CsvRecord &row);

// ---- the methods C++ calls by name ----------------------------------------------
// The report document's methods that the job and the assembly call by name
// (create_document, save and the _create_*_document writers): each is added
// to its class here and remembered, so a caller can tell the module's own
// method from a replaced one and run the C++ behind the own one directly.

// add_method, the function remembered as the class's own `name`.
void add_own_method(py::module_ &m, const char *cls, const char *name, const py::cpp_function &fn);
// Whether self.<name> is the remembered own method (common::py_util::is_own_method). With the GIL.
bool method_is_own(py::handle self, const char *name);

// What save answers: {"primary_file": {"path", "format"}, and the companion's
// "companion_file" {"path", "format": "pdf", "size"} or "companion_file_error"}.
py::dict save_record(const output::SaveOutcome &outcome);

// self.create_document(sections, business_info, cache_paths) and
// self.save(output_path) for a C++ stage (called without the GIL): the module's own
// method runs here in C++, a replaced one is called. save answers its record.
void create_document_on(const cache::HostRef &self, const cache::HostRef &sections, const cache::HostRef &business_info,
                        const cache::HostRef &cache_paths);
cache::HostRef save_on(const cache::HostRef &self, const cache::HostRef &output_path);

}  // namespace plancraft::bind
