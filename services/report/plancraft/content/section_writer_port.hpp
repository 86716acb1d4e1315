// The report generator as the section writer sees it: its logger, Python's
// readings of the host values it walks (context, template, search hits,
// answers), and calls of the generator's methods, its attributes' methods and
// the module's globals, each looked up when called so a host or a test may
// replace any of them. module/host_section_writer.* implements it over the
// Python instance; an awaited call blocks the calling thread (never the event
// loop's) until the host coroutine has finished on the loop.
#pragma once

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

// Named arguments of a call, in order.
using Kwargs = std::vector<std::pair<const char *, HostRef>>;

class WriterHost {
  public:
    virtual ~WriterHost() = default;

    // ---- logging ----
    virtual void log(LogLevel level, const std::string &line) = 0;
    // The failure's trace on standard error, as the host prints an exception it caught.
    virtual void print_trace(const std::exception_ptr &error) = 0;

    // ---- readings of host values (Python's meaning) ----
    virtual bool truthy(const HostRef &v) = 0;
    virtual bool is_none(const HostRef &v) = 0;
    virtual bool is_text(const HostRef &v) = 0;
    virtual bool is_map(const HostRef &v) = 0;                             // isinstance(v, dict)
    virtual bool is_section_config(const HostRef &v) = 0;                  // isinstance(v, SectionConfig)
    virtual std::string text_of(const HostRef &v) = 0;                     // str(v)
    virtual std::string kind_of(const HostRef &v) = 0;                     // type(v).__name__
    virtual bool contains(const HostRef &container, const char *key) = 0;  // key in v
    virtual HostRef item(const HostRef &container, const char *key) = 0;   // v[key]
    // v.get(key): nullopt when the key is absent (a stored None is a value).
    virtual std::optional<HostRef> find(const HostRef &map, const char *key) = 0;
    virtual HostRef attr(const HostRef &obj, const char *name) = 0;
    virtual void set_item(const HostRef &map, const char *key, const HostRef &value) = 0;
    virtual std::vector<HostRef> elements(const HostRef &v) = 0;  // list(v)
    // [(str(k), str(v)) for k, v in v.items()]
    virtual std::vector<std::pair<std::string, std::string>> text_entries(const HostRef &map) = 0;
    // The value as json.dumps sees it (TypeError for what it cannot write).
    virtual common::Value value_of(const HostRef &v) = 0;
    // dict(map) with a SectionConfig under "template" replaced by its to_dict().
    virtual HostRef keyword_context(const HostRef &context) = 0;

    // ---- new host values ----
    virtual HostRef none() = 0;
    virtual HostRef text(const std::string &s) = 0;
    virtual HostRef flag(bool b) = 0;
    virtual HostRef integer(int64_t n) = 0;
    virtual HostRef from_value(const common::Value &v) = 0;

    // ---- the generator ----
    virtual HostRef self() = 0;
    // obj.<method>(*args, **kwargs)
    virtual HostRef call(const HostRef &obj, const char *method, const std::vector<HostRef> &args,
                         const Kwargs &kwargs = {}) = 0;
    // await obj.<method>(*args, **kwargs)
    virtual HostRef await_call(const HostRef &obj, const char *method, const std::vector<HostRef> &args,
                               const Kwargs &kwargs = {}) = 0;
    // The generator's in-process document search: its `rag`, made as
    // DocumentProcessor() and stored first when it is None, with no other
    // run's step between the test and the store.
    virtual HostRef document_processor() = 0;
    // summarize_content(text) of the module's globals, as str().
    virtual std::string summarize(const std::string &text) = 0;
};

}  // namespace plancraft::content
