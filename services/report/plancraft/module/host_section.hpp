// Subsection processing's port (content/section_frame_port.hpp) over the
// Python generator. Made with the GIL held; `bind` gives it the bridged call
// whose loop its awaits run on. Every Python call takes the GIL for itself
// (call_python), so the C++ steps run without it; attributes of the
// generator are looked up at each call.
#pragma once

#include "common/py/async_bridge.hpp"
#include "common/py/pybind.hpp"
#include "services/report/plancraft/content/section_frame_port.hpp"

namespace plancraft::bind {

class PySectionHost final : public content::SectionHost {
  public:
    explicit PySectionHost(py::object self);
    ~PySectionHost() override;
    void bind(const common::py_util::CallContext &ctx) { ctx_ = &ctx; }

    void log(LogLevel level, const std::string &line) override;
    void print_trace(const std::exception_ptr &error) override;

    bool truthy(const content::HostRef &v) override;
    bool is_text(const content::HostRef &v) override;
    bool is_map(const content::HostRef &v) override;
    std::string text_of(const content::HostRef &v) override;
    std::string kind_of(const content::HostRef &v) override;
    bool contains(const content::HostRef &container, const char *key) override;
    content::HostRef item(const content::HostRef &container, const char *key) override;
    content::HostRef get(const content::HostRef &map, const char *key) override;
    content::HostRef head(const content::HostRef &v, size_t n) override;
    common::Value value_of(const content::HostRef &v) override;
    void set_item(const content::HostRef &map, const char *key, const content::HostRef &value) override;

    content::HostRef none() override;
    content::HostRef text(const std::string &s) override;
    content::HostRef integer(std::optional<int64_t> n) override;
    content::HostRef flag(bool b) override;
    content::HostRef empty_list() override;
    content::HostRef record(const content::Entries &entries) override;
    content::HostRef copy_map(const content::HostRef &map) override;
    content::HostRef error_record(const content::Entries &entries) override;

    content::HostRef await_method(const char *name, const std::vector<content::HostRef> &args) override;
    content::HostRef call_method(const char *name, const std::vector<content::HostRef> &args) override;

    content::TemplateFields read_template(const content::HostRef &tmpl) override;
    std::optional<content::HostRef> table_schema(const content::HostRef &tmpl) override;
    content::HostRef context_view(const content::HostRef &context, const content::Entries &own) override;
    std::string cache_folder(const content::HostRef &cache_paths) override;
    std::string llm_provider() override;

    void call_progress(const content::HostRef &callback, const std::vector<content::HostRef> &args) override;

  private:
    // Awaits what `make` returns on the bridged call's loop. GIL held by the caller.
    content::HostRef await_made(const std::function<py::object()> &make);

    content::HostRef self_;
    const common::py_util::CallContext *ctx_ = nullptr;
};

// The dict subclass of the error results (a private class of the module).
py::object section_error_result_type();

}  // namespace plancraft::bind
