// The slide-deck builder's port (output/deck_builder.hpp) over Python: the
// document's slide generator `doc`, the report module's SlideContent and the
// deck attributes of the document. Made and dropped with the GIL held; every
// Python call takes the GIL for itself alone (call_python), and `doc` and
// SlideContent are looked up at each call, so a generator or record class a
// test put in place is the one used.
#pragma once

#include "common/py/pybind.hpp"
#include "services/report/plancraft/output/deck_builder.hpp"

namespace plancraft::bind {

class PySlideDeck final : public output::SlideDeck {
  public:
    explicit PySlideDeck(py::object self) : self_(std::move(self)) {}
    ~PySlideDeck() override;

    std::string select_layout(const std::string &title, const std::string &content,
                              const std::optional<std::string> &image_path,
                              const std::optional<std::vector<cache::CsvRecord>> &table_data) override;
    std::vector<std::string> split_chunks(const std::string &content, size_t chunk_size) override;
    cache::HostRef slide_record(const std::vector<cache::RecordField> &fields) override;
    cache::HostRef generate_with_template(const std::vector<cache::HostRef> &records, const std::string &path) override;
    cache::HostRef subsection_lookup(const char *method, const output::SubsectionFiles &sub) override;
    std::vector<cache::HostRef> subsection_records(const std::string &title, const cache::HostRef &text,
                                                   const cache::HostRef &figure, const cache::HostRef &table) override;
    cache::HostRef subtitle(const cache::HostRef &sections) override;
    std::vector<cache::HostRef> all_contents(const std::string &title, const cache::HostRef &sections,
                                             const std::string &cache_dir, const cache::HostRef &cache_paths) override;
    std::string sanitize_text(const std::string &text) override;
    void set_generated_path(const cache::HostRef &value) override;
    void set_generated_file(const std::string &path) override;
    std::optional<std::string> timestamp() override;
    std::optional<cache::HostRef> business_info() override;
    bool is_text_or_none(const cache::HostRef &value) override;
    std::string cache_dir(const cache::HostRef &cache_paths) override;
    void add_title_slide(const std::string &title) override;
    void add_content_slide(const cache::HostRef &record, bool section_slide) override;
    void add_image_slide(const std::string &title, const std::string &image_path) override;
    void add_table_slide(const std::string &title, const cache::CsvRecord &headers,
                         const std::vector<cache::CsvRecord> &data) override;

  private:
    py::object self_;
};

// Table rows as Python lists of str, and back (each cell's str()).
py::list rows_to_python(const std::vector<cache::CsvRecord> &rows);
std::vector<cache::CsvRecord> rows_from_python(py::handle rows);

}  // namespace plancraft::bind
