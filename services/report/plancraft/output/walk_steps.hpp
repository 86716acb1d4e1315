// What the document writers share: a writer's run logged as a whole, and
// for their walks: one subsection's place in the
// cache folder, its artifact files by kind, its stored text read and judged,
// a figure's own data file and a table file split into header and rows.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "services/report/plancraft/output/report_document.hpp"

namespace plancraft::output {

// What every kind step of one subsection works from.
struct Subsection {
    std::string folder;
    std::string prefix;
    HostRef section;
    HostRef subsection;
    std::string section_text;
    std::string subsection_text;
};

// The subsection's files matching prefix + `pattern`, in listing order. A
// folder that cannot be read lists nothing, as a missing one does.
std::vector<std::string> listed(const Subsection &sub, const std::string &pattern);

// The same in code-point order of the names ("-10.png" before "-2.png").
std::vector<std::string> listed_sorted(const Subsection &sub, const std::string &pattern);

// The number of a subsection heading: a decimal order without its leading
// zeros ("09" gives "9"), any other order as it stands.
std::string heading_number(const std::string &order);

// The newest content file among `files` (by sequence number; a name whose
// number is not an integer is common::ValueError), read as strict UTF-8 JSON,
// and the two hiding sources judged.
struct StoredText {
    bool template_hides = false;           // the subsection's SectionConfig asks for it
    bool file_hides = false;               // the file's own "requires_hide" is true
    std::optional<common::Value> content;  // its "content", when it has one
};
StoredText read_stored_text(ReportDocument &doc, const Subsection &sub, const std::vector<std::string> &files);

// The paragraphs of a stored content (text, list or map; anything else is
// common::TypeError), after the list line is logged for a list.
std::vector<std::string> content_paragraphs(cache::ReportObject &report, const common::Value &content);

// The text step of the PDF and DOCX walks: the newest content file's
// paragraphs through `add`, each hiding source logged, nothing when hidden;
// any failure from choosing the file on costs this text alone and is logged.
void place_plain_text(cache::ReportObject &report, ReportDocument &doc, const Subsection &sub,
                      const std::function<void(const std::string &)> &add);

// The data file (name) that carries the same sequence number as the figure
// image `image` of kind `kind` ("diagram"), among the subsection's
// "-<data_kind>-*.json" files; nullopt when none does.
std::optional<std::string> figure_data_file(const Subsection &sub, const std::string &image, const char *kind,
                                            const char *data_kind);

// A table file's records split into its first record and the rest; nullopt
// for a file without records.
struct CsvTable {
    CsvRecord header;
    std::vector<CsvRecord> data;
};
std::optional<CsvTable> table_of_file(const std::string &path);

// A writer's whole run: true once `body` placed the report; a failure of the
// body is logged ("<failure><message>"), its trace printed and raised again.
bool write_logged(cache::ReportObject &report, const char *failure, const std::function<void()> &body);

}  // namespace plancraft::output
