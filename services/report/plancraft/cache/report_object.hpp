// The report object as the cache stages see it: its logger, its section and
// subsection orders, its name rules, its cache folder and its renderers. The
// stages are plain C++ over these ports; module/host_python.* implements them
// over the Python instance (looking every attribute up at each call, so a
// method a host or a test replaced on the instance is the one called), and
// the cache tests implement them with fakes.
#pragma once

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "services/report/plancraft/base/host_value.hpp"
#include "services/report/plancraft/base/log_level.hpp"
#include "services/report/plancraft/cache/csv_writer.hpp"

namespace plancraft::cache {

using plancraft::LogLevel;

using plancraft::HostRef;
using plancraft::HostValue;

// One entry of an order map: the key as the host holds it and its order value as text.
struct Ordered {
    HostRef name;
    std::string order;
};

// One field of a record the writer builds: a host value passed through
// unchanged when `host` is set, else `value`.
struct RecordField {
    std::string key;
    HostRef host;
    common::Value value;
};

// The switches of a subsection's template for the metadata kinds, in the kind
// order chart, table, diagram; all off unless the template is a SectionConfig.
using KindSwitches = std::array<bool, 3>;

class ReportObject {
  public:
    virtual ~ReportObject() = default;

    // self.logger.<level>(line)
    virtual void log(LogLevel level, const std::string &line) = 0;

    // section_order's entries sorted by their order value (a stable sort).
    virtual std::vector<Ordered> sections_in_order() = 0;
    // subsection_order.get(section, {}) sorted the same way.
    virtual std::vector<Ordered> subsections_in_order(const HostRef &section) = 0;
    // section_order.get(section) and subsection_order.get(section, {}).get(subsection)
    // as text; nullopt when the value counts as false.
    virtual std::optional<std::string> section_order_of(const HostRef &section) = 0;
    virtual std::optional<std::string> subsection_order_of(const HostRef &section, const HostRef &subsection) = 0;

    // _sanitize_filename(name)
    virtual std::string sanitize_filename(const HostRef &name) = 0;
    // The subsection's template switches (templates[section][subsection]).
    virtual KindSwitches template_switches(const HostRef &section, const HostRef &subsection) = 0;

    // The project cache folder of a CachePaths record (its "cache_dir"), as
    // the file system's bytes.
    virtual std::string cache_folder(const HostRef &cache_paths) = 0;

    // Writes the stack trace of a failure to standard error, as the host
    // prints an exception it caught.
    virtual void print_trace(const std::exception_ptr &error) = 0;

    // Leaves the stage once the job it works for was cancelled, with an
    // interrupt (common::Interrupt) that no ordinary-error guard takes. The
    // document build, the save and the previews wait on nothing the job's
    // cancellation could end, so they ask here between their steps. An object
    // outside a job never stops.
    virtual void stop_if_cancelled() {}

    // ---- the artifact writer ----
    // output_dir as a path text, after BaseServiceClient.safe_makedirs on it
    // (whose result does not matter); an unset output_dir is an error.
    virtual std::string document_folder() = 0;
    // str(_get_next_sequence(cache_paths, key))
    virtual std::string next_sequence(const HostRef &cache_paths, const std::string &key) = 0;
    // _generate_filename(section, subsection, file_type, sequence)
    virtual std::string generate_filename(const HostRef &section, const HostRef &subsection,
                                          const std::string &file_type, const std::string &sequence) = 0;
    // The record of `fields` as a JSON value, through _sanitize_for_json when `sanitize`.
    virtual common::Value json_record(const std::vector<RecordField> &fields, bool sanitize) = 0;
    // The renderers: the path of the image they made, nullopt when they made
    // none (a renderer that refuses has logged why).
    // create_chart(data=, chart_type=data.get("type", "bar"), output_dir=cache_dir, timestamp="", prefix=)
    virtual std::optional<std::string> create_chart(const HostRef &data, const HostRef &cache_paths,
                                                    const std::string &prefix) = 0;
    // create_diagram(data=, output_dir=cache_dir, timestamp="", prefix=)
    virtual std::optional<std::string> create_diagram(const HostRef &data, const HostRef &cache_paths,
                                                      const std::string &prefix) = 0;
    // create_mermaid_diagram(mermaid_code=data["mermaid_code"], output_path=, diagram_type=)
    virtual std::optional<std::string> create_mermaid_diagram(const HostRef &data, const std::string &output_path,
                                                              const std::string &diagram_type) = 0;
};

// A record of the caller that a stage fills in place (a subsection's
// section_data): fields by name, values as records.
class SectionRecord {
  public:
    virtual ~SectionRecord() = default;
    virtual bool has(const char *field) = 0;
    virtual HostRef get(const char *field) = 0;
    virtual void set(const char *field, const common::Value &value) = 0;
    virtual void remove(const char *field) = 0;
    // The field's table (its "headers", then each of its "rows") as CSV
    // records, cells as the csv module writes them.
    virtual std::vector<CsvRecord> table_rows(const char *field) = 0;
};

}  // namespace plancraft::cache
