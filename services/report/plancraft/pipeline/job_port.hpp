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
#include "services/report/plancraft/llm/host_value.hpp"
#include "services/report/plancraft/llm/log_level.hpp"

namespace plancraft::pipeline {

using plancraft::HostRef;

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

class JobHost {
  public:
    virtual ~JobHost() = default;

    // Output: self.logger (looked up at each line), print() and the trace of an error.
    virtual void log(LogLevel level, const std::string &line) = 0;
    virtual void print(const std::string &line) = 0;
    virtual void print_trace(const std::exception_ptr &error) = 0;
    // Whether a failure that crossed a host call is a cancellation of the job.
    virtual bool is_cancellation(const std::exception_ptr &error) = 0;

    // Host values.
    virtual bool truthy(const HostRef &v) = 0;
    virtual bool is_none(const HostRef &v) = 0;
    virtual bool is_map(const HostRef &v) = 0;
    virtual bool is_text(const HostRef &v) = 0;
    virtual bool is_list(const HostRef &v) = 0;
    virtual std::string text_of(const HostRef &v) = 0;  // str(v)
    virtual HostRef text(const std::string &s) = 0;
    virtual HostRef integer(int64_t n) = 0;
    virtual HostRef flag(bool b) = 0;
    virtual HostRef real(double x) = 0;
    virtual HostRef none() = 0;
    virtual HostRef new_map() = 0;
    virtual HostRef get(const HostRef &map, const char *key) = 0;  // map.get(key)
    virtual bool contains(const HostRef &map, const char *key) = 0;
    virtual size_t length(const HostRef &v) = 0;
    virtual std::vector<std::pair<HostRef, HostRef>> items(const HostRef &map) = 0;
    virtual std::vector<HostRef> elements(const HostRef &list) = 0;
    virtual HostRef new_list(const std::vector<HostRef> &items) = 0;
    virtual void set_item(const HostRef &map, const HostRef &key, const HostRef &value) = 0;
    virtual common::Value value_of(const HostRef &v) = 0;
    // Whether a subsection result is the failure marker of a run that raised.
    virtual bool is_failure_result(const HostRef &v) = 0;

    // The generator.
    virtual HostRef attr(const char *name) = 0;
    // The attribute, or none when the generator has none of that name.
    virtual HostRef attr_or_none(const char *name) = 0;
    virtual void set_attr(const char *name, const HostRef &value) = 0;
    virtual HostRef call_method(const char *name, const std::vector<HostRef> &args) = 0;
    // self.create_document(sections, business_info, cache_paths) and
    // self.save(output_path), its record answered: an adapter may run the
    // document's own methods without calling them.
    virtual void create_document(const HostRef &sections, const HostRef &business_info, const HostRef &cache_paths) {
        call_method("create_document", {sections, business_info, cache_paths});
    }
    virtual HostRef save(const HostRef &output_path) { return call_method("save", {output_path}); }
    // obj.<name>(*args), on any host object.
    virtual HostRef call_on(const HostRef &obj, const char *name, const std::vector<HostRef> &args) = 0;
    // Calls the method and awaits its result on the caller's loop.
    virtual HostRef await_method(const char *name, const std::vector<HostRef> &args) = 0;
    // The runs of one group side by side on the caller's loop, at most
    // `limit` at a time (limit >= 1), each through the generator's
    // _process_section_with_context with the shared arguments; waits for every
    // run and gives their outcomes in run order. A cancelled job is
    // common::CancelledError; a run cancelled on its own is an outcome.
    virtual std::vector<RunOutcome> run_group(const std::vector<GroupRun> &runs, const HostRef &context,
                                              const HostRef &cache_paths, const HostRef &callback, int group_index,
                                              int64_t limit) = 0;
    // <package>.<name>(*args): the load's classes the job makes objects of.
    virtual HostRef package_call(const char *name, const std::vector<HostRef> &args) = 0;
    // A parsed JSON value as a host value.
    virtual HostRef from_value(const common::Value &value) = 0;
    // Keyword calls the job makes.
    virtual HostRef load_prompt_templates(const HostRef &summary, const HostRef &template_name) = 0;
    virtual HostRef section_config(const HostRef &title, const HostRef &template_data) = 0;
    virtual HostRef setup_logger(const std::string &job_id, const std::string &project_hash,
                                 const std::string &log_file) = 0;
    // DocumentParser(logger=self.logger).<method>(arg)
    virtual HostRef parse_with(const char *method, const HostRef &arg) = 0;
    // The managed documents root (docmill's rag_docs_path).
    virtual std::string documents_root() = 0;

    // The caller's progress callable, called on the loop's thread with
    // positional arguments. A detail-form result is always awaited; a
    // stage-form result only when it is awaitable.
    virtual void call_progress(const HostRef &callback, const std::vector<HostRef> &args, bool detail) = 0;
};

}  // namespace plancraft::pipeline
