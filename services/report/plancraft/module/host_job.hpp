// The report job's port (pipeline/job_port.hpp) over the Python generator.
// Made with the GIL held; `bind` gives it the bridged call whose loop its
// awaits and the caller's progress calls run on. Every Python call takes the
// GIL for itself (call_python); attributes are looked up at each call, so
// the doubles a test puts on the instance are what the job calls.
#pragma once

#include "common/py/async_bridge.hpp"
#include "common/py/pybind.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/pipeline/job_port.hpp"

namespace plancraft::bind {

class PyJobHost final : public PyHostValues, public pipeline::JobHost {
  public:
    explicit PyJobHost(py::object self);
    ~PyJobHost() override;
    void bind(const common::py_util::CallContext &ctx) { ctx_ = &ctx; }

    void log(LogLevel level, const std::string &line) override;
    void print(const std::string &line) override;
    void print_trace(const std::exception_ptr &error) override;
    void stop_if_cancelled() override;
    bool is_cancellation(const std::exception_ptr &error) override;
    bool is_failure_result(const HostRef &v) override;

    void set_identity(const std::string &project_hash, const std::string &timestamp,
                      const std::string &job_id) override;
    void start_job_log(const std::string &job_id, const std::string &project_hash,
                       const std::string &log_file) override;
    void set_executive_summary(const HostRef &summary) override;
    HostRef user_id() override;
    bool uses_external_rag() override;
    bool uses_external_web() override;
    std::string base_cache_dir() override;
    HostRef templates() override;
    HostRef section_order() override;
    HostRef subsection_order() override;
    void set_outline(const HostRef &templates, const HostRef &section_order, const HostRef &subsection_order) override;
    HostRef total_sections() override;
    HostRef completed_sections() override;
    void set_total_sections(int64_t n) override;
    void set_completed_sections(int64_t n) override;
    void set_output_dir(const HostRef &output_dir) override;
    HostRef output_format() override;
    HostRef project_hash() override;
    HostRef usage_stats() override;

    HostRef extract_user_global_prompt(const HostRef &summary) override;
    HostRef initialize_cache_directories(const std::string &cache_dir) override;
    HostRef load_cached_data(const std::string &cache_dir) override;
    HostRef analyze_business_info(const HostRef &summary, const HostRef &callback) override;
    HostRef analyze_competitors(const HostRef &business_info) override;
    HostRef process_section_with_context(const HostRef &section, const HostRef &subsection, const HostRef &tmpl,
                                         const HostRef &context, const HostRef &cache_paths, const HostRef &callback,
                                         int group_index) override;
    bool save_section_data(const HostRef &result, const HostRef &section, const HostRef &subsection,
                           const HostRef &cache_paths) override;
    std::string sanitize_filename(const HostRef &name) override;
    void create_document(const HostRef &sections, const HostRef &business_info, const HostRef &cache_paths) override;
    HostRef save(const std::string &path) override;
    common::Value generate_preview_images(const std::string &path) override;
    std::vector<pipeline::RunOutcome> run_group(const std::vector<pipeline::GroupRun> &runs, const HostRef &context,
                                                const HostRef &cache_paths, const HostRef &callback, int group_index,
                                                int64_t limit) override;

    std::vector<std::vector<HostRef>> independent_groups(const HostRef &templates) override;
    HostRef load_prompt_templates(const HostRef &summary, const HostRef &template_name) override;
    HostRef section_config(const HostRef &title, const HostRef &template_data) override;
    HostRef parse_document(const std::string &path) override;
    HostRef parse_text_content(const std::string &text) override;
    std::string documents_root() override;
    void call_progress(const HostRef &callback, const std::vector<HostRef> &args, bool detail) override;

  private:
    // Awaits what `make` returns on the bridged call's loop. GIL held by the caller.
    HostRef await_made(const std::function<py::object()> &make);
    // self.<name>(*args), the method looked up at the call.
    HostRef call(const char *name, const std::vector<HostRef> &args);
    // await self.<name>(*args) on the bridged call's loop.
    HostRef await_call(const char *name, const std::vector<HostRef> &args);
    py::object self() const;
    // The deck file the template build wrote for this job, removed once the
    // save to `saved` has served (or when the job ends without one: "").
    void drop_deck(const std::string &saved);

    HostRef self_;
    std::string deck_;
    const common::py_util::CallContext *ctx_ = nullptr;
};

}  // namespace plancraft::bind
