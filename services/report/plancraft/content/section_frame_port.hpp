// The report generator as subsection processing sees it: its logger, its
// callees (section writer, analyses, chart and diagram requests, all looked
// up on the generator when called, so a host or a test may replace them) and
// the host's configuration, over the readings of host values with Python's
// own meaning (HostValues).
//
// Host values stay opaque (HostRef); the steps read data records as JSON
// values (`value_of`) where they check them, and store the host's own objects.
// module/host_section.* implements the port over the Python instance; an
// awaited call blocks the calling thread (never the event loop's) until the
// host coroutine has finished on the loop.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "services/report/plancraft/cache/report_object.hpp"

namespace plancraft::content {

using cache::HostRef;
using plancraft::HostValues;
using plancraft::LogLevel;
using plancraft::StageLog;

// The template as the frame reads it: defaults for what it lacks, values as
// stored where it has them.
struct TemplateFields {
    std::string prompt;  // already text: "" for None, str() otherwise
    bool requires_competitor_analysis = false;
    bool requires_chart = false;
    bool requires_table = false;
    bool requires_diagram = false;
    bool requires_flow = false;
    HostRef section_type;                          // the value read ("default" when absent)
    std::optional<std::string> section_type_text;  // that value when it is text
    // str() of the section type the Mermaid part names in its log line: a
    // SectionConfig's when true, a record's stored one, else "default".
    std::string flow_log_type;
    bool is_section_config = false;
};

using plancraft::Entries;

class SectionHost : public virtual HostValues, public StageLog {
  public:
    ~SectionHost() override = default;

    // The error results of the frame and the runner: the dict subclass that
    // tells a failed subsection from a finished one.
    virtual HostRef error_record(const Entries &entries) = 0;

    // ---- the generator's methods, looked up at each call ----
    // await self.process_section_template(template, context, cache_paths)
    virtual HostRef process_section_template(const HostRef &tmpl, const HostRef &context,
                                             const HostRef &cache_paths) = 0;
    // await self.get_section_content(prompt, context)
    virtual HostRef get_section_content(const std::string &prompt, const HostRef &context) = 0;
    // await self.analyze_target_market(business_info)
    virtual HostRef analyze_target_market(const HostRef &business_info) = 0;
    // await self._extract_swot_data(content), then self._create_swot_matrix_dot(swot)
    virtual HostRef extract_swot_data(const HostRef &content) = 0;
    virtual HostRef create_swot_matrix_dot(const HostRef &swot) = 0;
    // await self.get_chart_data / get_diagram_data(section, content)
    virtual HostRef get_chart_data(const HostRef &section, const HostRef &content) = 0;
    virtual HostRef get_diagram_data(const HostRef &section, const HostRef &content) = 0;
    // await self.get_table_data_with_schema(section, content, table_schema)
    virtual HostRef get_table_data_with_schema(const HostRef &section, const HostRef &content,
                                               const HostRef &table_schema) = 0;
    // await self.get_sequence_data(section, content, section_type)
    virtual HostRef get_sequence_data(const HostRef &section, const HostRef &content, const HostRef &section_type) = 0;
    // self.translate_chart_labels(chart)
    virtual HostRef translate_chart_labels(const HostRef &chart) = 0;

    // ---- template, context, configuration ----
    virtual TemplateFields read_template(const HostRef &tmpl) = 0;
    // A SectionConfig's table_schema when it is true, else nullopt (records never give one).
    virtual std::optional<HostRef> table_schema(const HostRef &tmpl) = 0;
    // The context as one run sees it: a new dict of the context's entries in
    // their order, the same values, with `own` set over them.
    virtual HostRef context_view(const HostRef &context, const Entries &own) = 0;
    // The project cache folder of a CachePaths record, as the file system's bytes.
    virtual std::string cache_folder(const HostRef &cache_paths) = 0;
    // load_config().get("USE_LLM", "openai"); a value that is not text fails.
    virtual std::string llm_provider() = 0;

    // ---- progress ----
    // callback(message, percent, step_key, detail), called on the event
    // loop's thread; its answer awaited when it is a coroutine function.
    virtual void call_progress(const HostRef &callback, const std::vector<HostRef> &args) = 0;
};

// A SectionResult under construction: keys in the order first set, a key set
// again keeps its place (as a dict does).
class ResultEntries {
  public:
    void set(const std::string &key, HostRef value) {
        for (auto &e : entries_)
            if (e.first == key) {
                e.second = std::move(value);
                return;
            }
        entries_.emplace_back(key, std::move(value));
    }
    const HostRef *find(const std::string &key) const {
        for (auto &e : entries_)
            if (e.first == key) return &e.second;
        return nullptr;
    }
    const Entries &entries() const { return entries_; }

  private:
    Entries entries_;
};

}  // namespace plancraft::content
