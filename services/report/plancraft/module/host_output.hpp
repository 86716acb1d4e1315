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
#include "services/report/plancraft/output/report_document.hpp"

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
    void run_writer(const char *method, const std::string &title, const cache::HostRef &sections,
                    const cache::HostRef &cache_paths) override;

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

}  // namespace plancraft::bind
