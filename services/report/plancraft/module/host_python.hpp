// plancraft's ports implemented over Python: the report object as each
// group's stages see it, and the caller's records they fill. Every binding
// file builds its adapters from here instead of writing its own.
//
// What runs where: an adapter is made and dropped with the GIL held (it owns
// Python objects); its methods are called by the stages running without the
// GIL and take the GIL for each Python call alone (common/py/edge.hpp's
// call_python), so a host error or interrupt crosses the stage as a carrier.
// Attributes are looked up at each call: a host or a test may replace a
// method on the instance, and the replacement is what the stage calls.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "common/py/args.hpp"
#include "common/py/pybind.hpp"
#include "services/report/plancraft/cache/record_cache.hpp"
#include "services/report/plancraft/cache/report_object.hpp"
#include "services/report/plancraft/llm/model_call.hpp"
#include "services/report/plancraft/llm/usage_counts.hpp"
#include "services/report/plancraft/setup/section_outline.hpp"

namespace plancraft::bind {

// A Python object held by a C++ value until it goes back to Python.
cache::HostRef hold(py::object o);
py::object held(const cache::HostRef &ref);

// File paths cross as the file system's bytes (common/py/args.hpp).
using common::py_util::path_bytes;
using common::py_util::path_str;

// A str's UTF-8 with its lone surrogates kept in the three-byte
// "surrogatepass" form, and such text back as a str: how text that Python
// holds but UTF-8 cannot crosses the stages unchanged. GIL held.
std::string surrogate_text(py::handle str);
py::str surrogate_str(const std::string &text);

// The logger method of a level ("debug", "info", "warning", "error").
const char *level_name(LogLevel level);

// self.logger.<level>(line) from a stage, the logger looked up at each line.
LogSink logger_of(py::object self);

// Python's readings of host values and the values the stages make, for every
// port (base/host_value.hpp): an adapter of a port derives from it and adds
// only its port's own calls. Each call takes the GIL for itself.
class PyHostValues : public virtual HostValues {
  public:
    using HostValues::set_item;
    bool truthy(const HostRef &v) override;
    bool is_none(const HostRef &v) override;
    bool is_map(const HostRef &v) override;
    bool is_text(const HostRef &v) override;
    bool is_list(const HostRef &v) override;
    std::string text_of(const HostRef &v) override;
    std::string kind_of(const HostRef &v) override;
    bool contains(const HostRef &container, const char *key) override;
    HostRef item(const HostRef &container, const char *key) override;
    HostRef get(const HostRef &map, const char *key) override;
    std::optional<HostRef> find(const HostRef &map, const char *key) override;
    HostRef head(const HostRef &v, size_t n) override;
    size_t length(const HostRef &v) override;
    std::vector<std::pair<HostRef, HostRef>> items(const HostRef &map) override;
    std::vector<HostRef> elements(const HostRef &v) override;
    common::Value value_of(const HostRef &v) override;
    void set_item(const HostRef &map, const HostRef &key, const HostRef &value) override;
    HostRef none() override;
    HostRef text(const std::string &s) override;
    HostRef integer(int64_t n) override;
    HostRef flag(bool b) override;
    HostRef real(double x) override;
    HostRef new_list(const std::vector<HostRef> &items) override;
    HostRef record(const Entries &entries) override;
    HostRef copy_map(const HostRef &map) override;
    HostRef from_value(const common::Value &v) override;
};

// Positional arguments of a Python call from host values.
py::tuple call_args(const std::vector<HostRef> &args);

// The report object (ZodOvizDocument or ZodOvizContentGenerator) as the cache
// stages see it.
class PyReportObject final : public cache::ReportObject {
  public:
    explicit PyReportObject(py::object self) : self_(std::move(self)) {}
    ~PyReportObject() override;

    void log(cache::LogLevel level, const std::string &line) override;
    std::vector<cache::Ordered> sections_in_order() override;
    std::vector<cache::Ordered> subsections_in_order(const cache::HostRef &section) override;
    std::optional<std::string> section_order_of(const cache::HostRef &section) override;
    std::optional<std::string> subsection_order_of(const cache::HostRef &section,
                                                   const cache::HostRef &subsection) override;
    std::string sanitize_filename(const cache::HostRef &name) override;
    cache::KindSwitches template_switches(const cache::HostRef &section, const cache::HostRef &subsection) override;
    std::string cache_folder(const cache::HostRef &cache_paths) override;
    void print_trace(const std::exception_ptr &error) override;
    void stop_if_cancelled() override;

    std::string document_folder() override;
    std::string next_sequence(const cache::HostRef &cache_paths, const std::string &key) override;
    std::string generate_filename(const cache::HostRef &section, const cache::HostRef &subsection,
                                  const std::string &file_type, const std::string &sequence) override;
    common::Value json_record(const std::vector<cache::RecordField> &fields, bool sanitize) override;
    std::optional<std::string> create_chart(const cache::HostRef &data, const cache::HostRef &cache_paths,
                                            const std::string &prefix) override;
    std::optional<std::string> create_diagram(const cache::HostRef &data, const cache::HostRef &cache_paths,
                                              const std::string &prefix) override;
    std::optional<std::string> create_mermaid_diagram(const cache::HostRef &data, const std::string &output_path,
                                                      const std::string &diagram_type) override;

  private:
    py::object self_;
};

// A dict of the caller filled in place.
class PyDictRecord final : public cache::SectionRecord {
  public:
    explicit PyDictRecord(py::object dict) : dict_(std::move(dict)) {}
    ~PyDictRecord() override;
    bool has(const char *field) override;
    cache::HostRef get(const char *field) override;
    void set(const char *field, const common::Value &value) override;
    void remove(const char *field) override;
    std::vector<cache::CsvRecord> table_rows(const char *field) override;

  private:
    py::object dict_;
};

// A UsageTracker's usage_data as the counting sees it: the figures added as
// Python numbers (integers of any size, costs as calculate_cost gives them).
// Used with the GIL held: the counting blocks on nothing, so each call's
// update is one step for other threads.
class PyUsageLedger final : public llm::UsageLedger {
  public:
    explicit PyUsageLedger(py::object tracker);
    void add_counts(const std::string *model_key, const llm::CallUsage &call) override;
    bool has_model(const std::string &model_key) override;
    void open_model(const std::string &model_key) override;
    void add_cost(const std::string &model_key, const llm::CallUsage &call) override;

  private:
    py::dict by_model();
    py::object tracker_;
    py::dict usage_;
};

// _save_to_cache's data and cache paths, records through the object's
// _sanitize_for_json, charts through matplotlib.pyplot.
class PyRecordCache final : public cache::RecordCacheHost {
  public:
    PyRecordCache(py::object self, py::object data, py::object cache_paths)
        : self_(std::move(self)), data_(std::move(data)), paths_(std::move(cache_paths)) {}
    ~PyRecordCache() override;
    bool has(const char *key) override;
    std::string path_of(const char *key) override;
    common::Value record(const char *key) override;
    common::Value record_of(const HostRef &value) override;
    std::vector<cache::NamedEntry> entries(const char *key) override;
    void save_current_figure(const std::string &path) override;

  private:
    py::object self_, data_, paths_;
};

// ZodOvizDocument as _load_section_templates sees it.
class PyOutline final : public setup::OutlineHost {
  public:
    explicit PyOutline(py::object self) : self_(std::move(self)) {}
    ~PyOutline() override;
    void log(LogLevel level, const std::string &line) override;
    std::optional<std::vector<setup::TemplateEntry>> load_templates() override;
    void start_outline() override;
    void order_section(const HostRef &section, const std::string &order) override;
    void open_section(const HostRef &section) override;
    void add_subsection(const HostRef &section, const HostRef &name, const HostRef &data,
                        const std::string &order) override;
    HostRef outline() override;

  private:
    py::object self_;
    py::dict section_order_, subsection_order_, outline_;
};

// The report object as call_ai_api sees it: its client, its usage tracker,
// its _process_json_response and the module's load_config.
class PyGateway final : public llm::GatewayHost {
  public:
    explicit PyGateway(py::object self) : self_(std::move(self)) {}
    ~PyGateway() override;
    std::optional<std::string> user_provider() override;
    std::optional<std::string> user_model() override;
    HostRef load_config() override;
    std::optional<std::string> config_value(const HostRef &config, const std::string &key) override;
    std::string prompt_text(const HostRef &prompt) override;
    llm::ModelAnswer generate(const llm::GatewayCall &call, const llm::ModelRequest &request) override;
    void track_usage(const llm::CallUsage &usage) override;
    HostRef process_json_response(const HostRef &answer, const HostRef &json_schema) override;

  private:
    py::object self_;
};

}  // namespace plancraft::bind
