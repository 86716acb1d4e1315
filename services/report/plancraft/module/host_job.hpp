// The report job's port (pipeline/job_port.hpp) over the Python generator.
// Made with the GIL held; `bind` gives it the bridged call whose loop its
// awaits and the caller's progress calls run on. Every Python call takes the
// GIL for itself (call_python); attributes are looked up at each call, so
// the doubles a test puts on the instance are what the job calls.
#pragma once

#include "common/py/async_bridge.hpp"
#include "common/py/pybind.hpp"
#include "services/report/plancraft/pipeline/job_port.hpp"

namespace plancraft::bind {

class PyJobHost final : public pipeline::JobHost {
  public:
    explicit PyJobHost(py::object self);
    ~PyJobHost() override;
    void bind(const common::py_util::CallContext &ctx) { ctx_ = &ctx; }

    void log(LogLevel level, const std::string &line) override;
    void print(const std::string &line) override;
    void print_trace(const std::exception_ptr &error) override;
    bool is_cancellation(const std::exception_ptr &error) override;

    bool truthy(const HostRef &v) override;
    bool is_none(const HostRef &v) override;
    bool is_map(const HostRef &v) override;
    bool is_text(const HostRef &v) override;
    bool is_list(const HostRef &v) override;
    std::string text_of(const HostRef &v) override;
    HostRef text(const std::string &s) override;
    HostRef integer(int64_t n) override;
    HostRef flag(bool b) override;
    HostRef real(double x) override;
    HostRef none() override;
    HostRef new_map() override;
    HostRef get(const HostRef &map, const char *key) override;
    bool contains(const HostRef &map, const char *key) override;
    size_t length(const HostRef &v) override;
    std::vector<std::pair<HostRef, HostRef>> items(const HostRef &map) override;
    std::vector<HostRef> elements(const HostRef &list) override;
    HostRef new_list(const std::vector<HostRef> &items) override;
    void set_item(const HostRef &map, const HostRef &key, const HostRef &value) override;
    common::Value value_of(const HostRef &v) override;
    bool is_failure_result(const HostRef &v) override;

    HostRef attr(const char *name) override;
    HostRef attr_or_none(const char *name) override;
    void set_attr(const char *name, const HostRef &value) override;
    HostRef call_method(const char *name, const std::vector<HostRef> &args) override;
    void create_document(const HostRef &sections, const HostRef &business_info, const HostRef &cache_paths) override;
    HostRef save(const HostRef &output_path) override;
    HostRef call_on(const HostRef &obj, const char *name, const std::vector<HostRef> &args) override;
    HostRef await_method(const char *name, const std::vector<HostRef> &args) override;
    std::vector<pipeline::RunOutcome> run_group(const std::vector<pipeline::GroupRun> &runs, const HostRef &context,
                                                const HostRef &cache_paths, const HostRef &callback, int group_index,
                                                int64_t limit) override;
    HostRef package_call(const char *name, const std::vector<HostRef> &args) override;
    HostRef from_value(const common::Value &value) override;
    HostRef load_prompt_templates(const HostRef &summary, const HostRef &template_name) override;
    HostRef section_config(const HostRef &title, const HostRef &template_data) override;
    HostRef setup_logger(const std::string &job_id, const std::string &project_hash,
                         const std::string &log_file) override;
    HostRef parse_with(const char *method, const HostRef &arg) override;
    std::string documents_root() override;
    void call_progress(const HostRef &callback, const std::vector<HostRef> &args, bool detail) override;

  private:
    // Awaits what `make` returns on the bridged call's loop. GIL held by the caller.
    HostRef await_made(const std::function<py::object()> &make);

    HostRef self_;
    const common::py_util::CallContext *ctx_ = nullptr;
};

}  // namespace plancraft::bind
