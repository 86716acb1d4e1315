// The report generator as subsection processing sees it: its logger, its
// callees (section writer, analyses, chart and diagram requests, all looked
// up on the generator when called, so a host or a test may replace them), the
// host's configuration, and the few readings of host values that the steps
// make with Python's own meaning (truth, `in`, `[]`, `str()`).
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
using plancraft::LogLevel;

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

// Ordered string keys to host values: a record the steps build.
using Entries = std::vector<std::pair<std::string, HostRef>>;

class SectionHost {
  public:
    virtual ~SectionHost() = default;

    // ---- logging ----
    virtual void log(LogLevel level, const std::string &line) = 0;
    // The failure's trace on standard error, as the host prints an exception it caught.
    virtual void print_trace(const std::exception_ptr &error) = 0;

    // ---- readings of host values (Python's meaning) ----
    virtual bool truthy(const HostRef &v) = 0;
    virtual bool is_text(const HostRef &v) = 0;
    virtual bool is_map(const HostRef &v) = 0;                             // isinstance(v, dict)
    virtual std::string text_of(const HostRef &v) = 0;                     // str(v)
    virtual std::string kind_of(const HostRef &v) = 0;                     // type(v).__name__
    virtual bool contains(const HostRef &container, const char *key) = 0;  // key in v
    virtual HostRef item(const HostRef &container, const char *key) = 0;   // v[key]
    virtual HostRef get(const HostRef &map, const char *key) = 0;          // v.get(key)
    virtual HostRef head(const HostRef &v, size_t n) = 0;                  // v[:n]
    // The value as json.dumps sees it (TypeError for what it cannot write).
    virtual common::Value value_of(const HostRef &v) = 0;
    virtual void set_item(const HostRef &map, const char *key, const HostRef &value) = 0;

    // ---- new host values ----
    virtual HostRef none() = 0;
    virtual HostRef text(const std::string &s) = 0;
    virtual HostRef integer(std::optional<int64_t> n) = 0;  // None for nullopt
    virtual HostRef flag(bool b) = 0;
    virtual HostRef empty_list() = 0;
    virtual HostRef record(const Entries &entries) = 0;  // a new dict
    virtual HostRef copy_map(const HostRef &map) = 0;    // dict(map): same values
    // The error results of the frame and the runner: the dict subclass that
    // tells a failed subsection from a finished one.
    virtual HostRef error_record(const Entries &entries) = 0;

    // ---- the generator's methods, looked up at each call ----
    // await self.<name>(*args)
    virtual HostRef await_method(const char *name, const std::vector<HostRef> &args) = 0;
    // self.<name>(*args)
    virtual HostRef call_method(const char *name, const std::vector<HostRef> &args) = 0;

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
