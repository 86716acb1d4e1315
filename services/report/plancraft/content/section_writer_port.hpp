// The report generator as the section writer sees it: its logger, Python's
// readings of the host values it walks (context, template, search hits,
// answers: HostValues), and calls of the generator's methods, its attributes' methods and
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
using plancraft::HostValues;
using plancraft::LogLevel;
using plancraft::StageLog;

// Named arguments of a call, in order.
using Kwargs = std::vector<std::pair<const char *, HostRef>>;

// A SectionConfig's search fields, as stored.
struct SearchFields {
    HostRef requires_web, requires_rag, search_keywords, section_type;
};

class WriterHost : public virtual HostValues, public StageLog {
  public:
    ~WriterHost() override = default;

    // isinstance(v, SectionConfig)
    virtual bool is_section_config(const HostRef &v) = 0;
    virtual SearchFields search_fields(const HostRef &config) = 0;
    // dict(map) with a SectionConfig under "template" replaced by its to_dict().
    virtual HostRef keyword_context(const HostRef &context) = 0;

    // obj.<method>(*args, **kwargs) of a host value (a list's append, a
    // SectionConfig's to_dict, a text's lower).
    virtual HostRef call(const HostRef &obj, const char *method, const std::vector<HostRef> &args,
                         const Kwargs &kwargs = {}) = 0;

    // ---- the generator ----

    // ---- the generator's methods, each looked up when called ----
    // self._load_system_message(message_type)
    virtual HostRef load_system_message(const std::string &message_type) = 0;
    // self._format_prompt(text, values)
    virtual HostRef format_prompt(const std::string &text, const HostRef &values) = 0;
    // self._remove_section_headers(content, context)
    virtual HostRef remove_section_headers(const HostRef &content, const HostRef &context) = 0;
    // await self._validate_and_improve_content(content, context)
    virtual HostRef validate_and_improve_content(const std::string &content, const HostRef &context) = 0;
    // self._get_ai_params()
    virtual HostRef ai_params() = 0;
    // await self.call_ai_api(*args, **kwargs)
    virtual HostRef call_ai_api(const std::vector<HostRef> &args, const Kwargs &kwargs) = 0;
    // await self.get_rag_results_for_ollama(*args, **kwargs) /
    // self.get_web_search_results_for_ollama(*args, **kwargs)
    virtual HostRef ollama_rag_results(const std::vector<HostRef> &args, const Kwargs &kwargs) = 0;
    virtual HostRef ollama_web_results(const std::vector<HostRef> &args, const Kwargs &kwargs) = 0;

    // ---- searches ----
    // The user's own documents searched for `query`: through the generator's
    // external_rag_client when it has one that is_available (max_results=5,
    // user_id=self.user_id, rag_search_scope="personal"), else through its
    // in-process DocumentProcessor (`rag`, made and stored first when it is
    // None; user_id=, temp_settings=None, rag_search_scope="personal").
    virtual HostRef search_documents(const std::string &query) = 0;
    // await self.web.search(query), with max_results= when given; with
    // `external_first`, through the generator's external_web_client instead
    // when it has one that is_available.
    virtual HostRef search_web(const std::string &query, std::optional<int64_t> max_results, bool external_first) = 0;
    // summarize_content(text) of the module's globals, as str().
    virtual std::string summarize(const std::string &text) = 0;
};

}  // namespace plancraft::content
