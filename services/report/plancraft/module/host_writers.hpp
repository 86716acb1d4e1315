// The writer operations of the HWPX and DOCX walks over Python: through the
// document's _add_content_to_documents (HWPX, so the companion PDF receives
// every operation) or on its `doc` directly (DOCX). Made and dropped with the
// GIL held; each operation takes the GIL for its own call (call_python), and
// the method and the writer are looked up at the time of the call, so a
// double a test put on the instance is the one called.
#pragma once

#include "common/py/pybind.hpp"
#include "services/report/plancraft/output/word_writer.hpp"

namespace plancraft::bind {

class PyWordWriter final : public output::WordWriter {
  public:
    enum class Route { through_documents, doc_only };
    PyWordWriter(py::handle self, Route route) : self_(self), route_(route) {}
    void add_heading(const std::string &text, int level) override;
    void add_paragraph(const std::string &text) override;
    void add_caption(const std::string &text) override;
    void add_tooltip(const std::string &text) override;
    void add_image(const std::string &path) override;
    void add_table(const std::vector<output::CsvRecord> &data, const output::CsvRecord &header, bool styled) override;
    void add_page_break() override;
    output::CacheDirEntry cache_dir(const cache::HostRef &cache_paths) override;

  private:
    void call(const char *operation, const py::tuple &args, const py::dict &kwargs);
    py::handle self_;  // owned by the caller's frame for the walk's whole run
    Route route_;
};

}  // namespace plancraft::bind
