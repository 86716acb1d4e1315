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

namespace plancraft::bind {

class PyWriterHost final : public content::WriterHost {
  public:
    explicit PyWriterHost(py::object self);
    ~PyWriterHost() override;
    void bind(const common::py_util::CallContext &ctx) { ctx_ = &ctx; }

    void log(LogLevel level, const std::string &line) override;
    void print_trace(const std::exception_ptr &error) override;

    bool truthy(const content::HostRef &v) override;
    bool is_none(const content::HostRef &v) override;
    bool is_text(const content::HostRef &v) override;
    bool is_map(const content::HostRef &v) override;
    bool is_section_config(const content::HostRef &v) override;
    std::string text_of(const content::HostRef &v) override;
    std::string kind_of(const content::HostRef &v) override;
    bool contains(const content::HostRef &container, const char *key) override;
    content::HostRef item(const content::HostRef &container, const char *key) override;
    std::optional<content::HostRef> find(const content::HostRef &map, const char *key) override;
    content::HostRef attr(const content::HostRef &obj, const char *name) override;
    void set_item(const content::HostRef &map, const char *key, const content::HostRef &value) override;
    std::vector<content::HostRef> elements(const content::HostRef &v) override;
    std::vector<std::pair<std::string, std::string>> text_entries(const content::HostRef &map) override;
    common::Value value_of(const content::HostRef &v) override;
    content::HostRef keyword_context(const content::HostRef &context) override;

    content::HostRef none() override;
    content::HostRef text(const std::string &s) override;
    content::HostRef flag(bool b) override;
    content::HostRef integer(int64_t n) override;
    content::HostRef from_value(const common::Value &v) override;

    content::HostRef self() override { return self_; }
    content::HostRef call(const content::HostRef &obj, const char *method, const std::vector<content::HostRef> &args,
                          const content::Kwargs &kwargs) override;
    content::HostRef await_call(const content::HostRef &obj, const char *method,
                                const std::vector<content::HostRef> &args, const content::Kwargs &kwargs) override;
    content::HostRef document_processor() override;
    std::string summarize(const std::string &text) override;

  private:
    content::HostRef self_;
    const common::py_util::CallContext *ctx_ = nullptr;
};

// The context's entries as _format_prompt fills them: str(key) and the
// value's text (a SectionConfig as the JSON of its to_dict(), a map or list as
// the JSON of self._sanitize_for_json(value), None as "", text unchanged,
// anything else str()), or the failure of that one value. GIL held; a failure
// of the walk over the context itself propagates.
std::vector<content::PromptValue> prompt_values(py::handle self, py::handle context);

}  // namespace plancraft::bind
