// Subsection processing's port (content/section_frame_port.hpp) over the
// Python generator. Made with the GIL held; `bind` gives it the bridged call
// whose loop its awaits run on. Every Python call takes the GIL for itself
// (call_python), so the C++ steps run without it; attributes of the
// generator are looked up at each call.
#pragma once

#include "common/py/async_bridge.hpp"
#include "common/py/pybind.hpp"
#include "services/report/plancraft/content/section_frame_port.hpp"
#include "services/report/plancraft/module/host_python.hpp"

namespace plancraft::bind {

class PySectionHost final : public PyHostValues, public content::SectionHost {
  public:
    explicit PySectionHost(py::object self);
    ~PySectionHost() override;
    void bind(const common::py_util::CallContext &ctx) { ctx_ = &ctx; }

    void log(LogLevel level, const std::string &line) override;
    void print_trace(const std::exception_ptr &error) override;
    HostRef error_record(const Entries &entries) override;

    HostRef process_section_template(const HostRef &tmpl, const HostRef &context, const HostRef &cache_paths) override;
    HostRef get_section_content(const std::string &prompt, const HostRef &context) override;
    HostRef analyze_target_market(const HostRef &business_info) override;
    HostRef extract_swot_data(const HostRef &content) override;
    HostRef create_swot_matrix_dot(const HostRef &swot) override;
    HostRef get_chart_data(const HostRef &section, const HostRef &content) override;
    HostRef get_diagram_data(const HostRef &section, const HostRef &content) override;
    HostRef get_table_data_with_schema(const HostRef &section, const HostRef &content,
                                       const HostRef &table_schema) override;
    HostRef get_sequence_data(const HostRef &section, const HostRef &content, const HostRef &section_type) override;
    HostRef translate_chart_labels(const HostRef &chart) override;

    content::TemplateFields read_template(const HostRef &tmpl) override;
    std::optional<HostRef> table_schema(const HostRef &tmpl) override;
    HostRef context_view(const HostRef &context, const Entries &own) override;
    std::string cache_folder(const HostRef &cache_paths) override;
    std::string llm_provider() override;

    void call_progress(const HostRef &callback, const std::vector<HostRef> &args) override;

  private:
    // Awaits what `make` returns on the bridged call's loop. GIL held by the caller.
    HostRef await_made(const std::function<py::object()> &make);
    // await self.<name>(*args) / self.<name>(*args), the method looked up at the call.
    HostRef await_call(const char *name, const std::vector<HostRef> &args);
    HostRef call(const char *name, const std::vector<HostRef> &args);

    HostRef self_;
    const common::py_util::CallContext *ctx_ = nullptr;
};

// The dict subclass of the error results (a private class of the module).
py::object section_error_result_type();

}  // namespace plancraft::bind
