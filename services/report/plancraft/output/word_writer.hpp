// The writer operations of the HWPX and DOCX walks. The HWPX walk's writer
// sends every operation through the document's _add_content_to_documents, so
// the companion PDF receives it too; the DOCX walk's writer calls `doc`
// directly. module/host_writers.* implements both over the Python instance.
#pragma once

#include <string>
#include <vector>

#include "services/report/plancraft/output/report_document.hpp"

namespace plancraft::output {

// cache_paths.get("cache_dir", ""): `path` is empty when the value counts as
// false; `shown` is its str() for the error line.
struct CacheDirEntry {
    std::string shown;
    std::string path;
};

class WordWriter {
  public:
    virtual ~WordWriter() = default;
    virtual void add_heading(const std::string &text, int level) = 0;
    virtual void add_paragraph(const std::string &text) = 0;
    // add_paragraph(text, style="Caption")
    virtual void add_caption(const std::string &text) = 0;
    virtual void add_tooltip(const std::string &text) = 0;
    virtual void add_image(const std::string &path) = 0;
    // add_table(data=, header=), and with `styled` also style=2, header_style=7.
    virtual void add_table(const std::vector<CsvRecord> &data, const CsvRecord &header, bool styled) = 0;
    virtual void add_page_break() = 0;
    // The DOCX walk's cache folder, read from the CachePaths record.
    virtual CacheDirEntry cache_dir(const HostRef &cache_paths) = 0;
};

}  // namespace plancraft::output
