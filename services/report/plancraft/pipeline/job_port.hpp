// The report job as its stages see the generator and the caller: the port of
// the pipeline group. module/host_job.* implements it over the Python
// generator (attributes looked up at each call, so a test's doubles on the
// instance are what the job calls); the C++ tests implement it with plain values.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "services/report/plancraft/base/host_value.hpp"
#include "services/report/plancraft/base/log_level.hpp"

namespace plancraft::pipeline {

using plancraft::HostRef;
using plancraft::HostValues;
using plancraft::StageLog;

// The arguments of one job as the call checked them. The four values passed
// on without a type test stay host values.
struct JobArgs {
    std::string executive_summary, output_dir, output_format = "pdf", modification_mode = "full";
    std::optional<std::string> timestamp, project_hash, template_name, existing_document_path,
        existing_document_content;
    HostRef use_cache, progress_callback, sections_to_modify, preserve_formatting;
    HostRef executive_summary_value;  // the caller's text object, handed on unchanged
    HostRef template_value, output_dir_value;
};

// One subsection of a parallel group: its names, template record and percent.
struct GroupRun {
    HostRef section, subsection, tmpl;
    int progress_value = 0;
};

// How one run of a group ended: its result, or the text of the error it raised.
struct RunOutcome {
    HostRef result;
    std::optional<std::string> error;
};

// The generator and the caller as the job's stages use them: Python's
// readings of host values (HostValues) and the job's own calls, each named
// for what it does. A method of the generator is looked up on the instance
// at each call, so the one a host or a test put there is what the job calls.
class JobHost : public virtual HostValues, public StageLog {
  public:
    ~JobHost() override = default;

    // print() of a line, beside the log (StageLog).
    virtual void print(const std::string &line) = 0;
    // Between the job's steps: raises (as an interrupt) once the job was
    // cancelled or the process's interrupt report began.
    virtual void stop_if_cancelled() = 0;
    // Whether a failure that crossed a host call is a cancellation of the job.
    virtual bool is_cancellation(const std::exception_ptr &error) = 0;
    // Whether a subsection result is the failure marker of a run that raised.
    virtual bool is_failure_result(const HostRef &v) = 0;

    // ---- the generator's state ----
    // self.project_hash, self.timestamp and self.job_id set to the job's texts.
    virtual void set_identity(const std::string &project_hash, const std::string &timestamp,
                              const std::string &job_id) = 0;
    // self.logger = _setup_logger(job_id=, project_hash=, log_file=) of the package.
    virtual void start_job_log(const std::string &job_id, const std::string &project_hash,
                               const std::string &log_file) = 0;
    virtual void set_executive_summary(const HostRef &summary) = 0;
    virtual HostRef user_id() = 0;  // getattr(self, "user_id", None)
    // getattr(self, "external_rag_client" / "external_web_client", None) counts as true.
    virtual bool uses_external_rag() = 0;
    virtual bool uses_external_web() = 0;
    virtual std::string base_cache_dir() = 0;  // text_of(self.base_cache_dir)
    virtual HostRef templates() = 0;
    virtual HostRef section_order() = 0;
    virtual HostRef subsection_order() = 0;
    virtual void set_outline(const HostRef &templates, const HostRef &section_order,
                             const HostRef &subsection_order) = 0;
    // self.total_sections / self.completed_sections as stored.
    virtual HostRef total_sections() = 0;
    virtual HostRef completed_sections() = 0;
    virtual void set_total_sections(int64_t n) = 0;
    virtual void set_completed_sections(int64_t n) = 0;
    virtual void set_output_dir(const HostRef &output_dir) = 0;
    virtual HostRef output_format() = 0;  // self.output_format as stored
    virtual HostRef project_hash() = 0;   // self.project_hash as stored
    virtual HostRef usage_stats() = 0;    // self.usage_tracker.get_usage_stats()

    // ---- the generator's methods ----
    virtual HostRef extract_user_global_prompt(const HostRef &summary) = 0;
    virtual HostRef initialize_cache_directories(const std::string &cache_dir) = 0;
    virtual HostRef load_cached_data(const std::string &cache_dir) = 0;
    // Awaited on the caller's loop.
    virtual HostRef analyze_business_info(const HostRef &summary, const HostRef &callback) = 0;
    virtual HostRef analyze_competitors(const HostRef &business_info) = 0;
    // _process_section_with_context(section, subsection, template, context,
    // cache_paths, callback, group_index)
    virtual HostRef process_section_with_context(const HostRef &section, const HostRef &subsection, const HostRef &tmpl,
                                                 const HostRef &context, const HostRef &cache_paths,
                                                 const HostRef &callback, int group_index) = 0;
    // _save_section_data(result, section, subsection, cache_paths) counts as true.
    virtual bool save_section_data(const HostRef &result, const HostRef &section, const HostRef &subsection,
                                   const HostRef &cache_paths) = 0;
    virtual std::string sanitize_filename(const HostRef &name) = 0;  // str(_sanitize_filename(name))
    virtual void create_document(const HostRef &sections, const HostRef &business_info, const HostRef &cache_paths) = 0;
    virtual HostRef save(const std::string &path) = 0;
    // _generate_preview_images(path) as a JSON value.
    virtual common::Value generate_preview_images(const std::string &path) = 0;
    // The runs of one group side by side on the caller's loop, at most
    // `limit` at a time (limit >= 1), each through the generator's
    // _process_section_with_context with the shared arguments; waits for every
    // run and gives their outcomes in run order. A cancelled job is
    // common::CancelledError; a run cancelled on its own is an outcome.
    virtual std::vector<RunOutcome> run_group(const std::vector<GroupRun> &runs, const HostRef &context,
                                              const HostRef &cache_paths, const HostRef &callback, int group_index,
                                              int64_t limit) = 0;

    // ---- the package ----
    // DependencyAnalyzer(templates, self.logger).create_independent_groups()
    virtual std::vector<std::vector<HostRef>> independent_groups(const HostRef &templates) = 0;
    virtual HostRef load_prompt_templates(const HostRef &summary, const HostRef &template_name) = 0;
    // SectionConfig.from_template(title=, template_data=)
    virtual HostRef section_config(const HostRef &title, const HostRef &template_data) = 0;
    // DocumentParser(logger=self.logger).parse_document(path) / .parse_text_content(text)
    virtual HostRef parse_document(const std::string &path) = 0;
    virtual HostRef parse_text_content(const std::string &text) = 0;
    // The managed documents root (docmill's rag_docs_path).
    virtual std::string documents_root() = 0;

    // The caller's progress callable, called on the loop's thread with
    // positional arguments. A detail-form result is always awaited; a
    // stage-form result only when it is awaitable.
    virtual void call_progress(const HostRef &callback, const std::vector<HostRef> &args, bool detail) = 0;
};

}  // namespace plancraft::pipeline
