// The section writer's port (content/section_writer_port.hpp) over the Python
// generator, and the text a context value takes in a prompt (_format_prompt).
// Made with the GIL held; `bind` gives it the bridged call whose loop its
// awaits run on. Every Python call takes the GIL for itself (call_python), so
// the C++ steps run without it; attributes are looked up at each call.
#pragma once

#include <string>

#include "common/py/async_bridge.hpp"
#include "common/py/pybind.hpp"
#include "services/report/plancraft/content/prompt_format.hpp"
#include "services/report/plancraft/content/section_writer_port.hpp"
#include "services/report/plancraft/module/host_python.hpp"

namespace plancraft::bind {

class PyWriterHost final : public PyHostValues, public content::WriterHost {
  public:
    explicit PyWriterHost(py::object self);
    ~PyWriterHost() override;
    void bind(const common::py_util::CallContext &ctx) { ctx_ = &ctx; }

    void log(LogLevel level, const std::string &line) override;
    void print_trace(const std::exception_ptr &error) override;

    bool is_section_config(const HostRef &v) override;
    content::SearchFields search_fields(const HostRef &config) override;
    HostRef keyword_context(const HostRef &context) override;
    HostRef call(const HostRef &obj, const char *method, const std::vector<HostRef> &args,
                 const content::Kwargs &kwargs) override;

    std::string summarize(const std::string &text) override;
    HostRef load_system_message(const std::string &message_type) override;
    HostRef format_prompt(const std::string &text, const HostRef &values) override;
    HostRef remove_section_headers(const HostRef &content, const HostRef &context) override;
    HostRef validate_and_improve_content(const std::string &content, const HostRef &context) override;
    HostRef ai_params() override;
    HostRef call_ai_api(const std::vector<HostRef> &args, const content::Kwargs &kwargs) override;
    HostRef ollama_rag_results(const std::vector<HostRef> &args, const content::Kwargs &kwargs) override;
    HostRef ollama_web_results(const std::vector<HostRef> &args, const content::Kwargs &kwargs) override;
    HostRef search_documents(const std::string &query) override;
    HostRef search_web(const std::string &query, std::optional<int64_t> max_results, bool external_first) override;

  private:
    HostRef attr(const HostRef &obj, const char *name);
    // await obj.<method>(*args, **kwargs) on the bridged call's loop.
    HostRef await_call(const HostRef &obj, const char *method, const std::vector<HostRef> &args,
                       const content::Kwargs &kwargs = {});
    // The generator's in-process document search: its `rag`, made as
    // DocumentProcessor() and stored first when it is None, with no other
    // run's step between the test and the store.
    HostRef document_processor();
    // Whether a search client is there and is_available.
    bool client_ready(const HostRef &client);

    HostRef self_;
    const common::py_util::CallContext *ctx_ = nullptr;
};

// The context's entries as _format_prompt fills them: str(key) and the
// value's text (a SectionConfig as the JSON of its to_dict(), a map or list as
// the JSON of self._sanitize_for_json(value), None as "", text unchanged,
// anything else str()), or the failure of that one value. GIL held; a failure
// of the walk over the context itself propagates.
std::vector<content::PromptValue> prompt_values(py::handle self, py::handle context);

}  // namespace plancraft::bind
