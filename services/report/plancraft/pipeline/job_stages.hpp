// The stages of one report job (create_business_plan), in the order the job
// runs them, over the job's state. The frame (business_plan.hpp) runs them
// inside its guarded part; each stage handles only the failures its own rules
// name and lets every other error end the job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "services/report/plancraft/pipeline/job_port.hpp"
#include "services/report/plancraft/pipeline/progress.hpp"

namespace plancraft::pipeline {

// A subsection whose run failed: its names and the failure's text.
struct FailedSubsection {
    std::string section, subsection, error;
};

// The working values of one job that more than one stage reads.
struct JobState {
    double start_time = 0;
    std::optional<std::string> output_path;  // set by a save in this job
    std::string project_hash, timestamp, job_id, user_global_prompt;
    // Modification-mode set-up.
    std::string modification_mode;
    HostRef existing_sections, sections_to_modify;
    // Project cache.
    std::string cache_dir;
    HostRef cache_paths, cached_data;
    // Project metadata.
    std::string metadata_file;
    common::Value metadata;
    // Analyses.
    HostRef business_info;
    // Output (filled by the generation and output stages).
    HostRef sections, save_result;
    // What section generation wrote: the subsections generated, taken from
    // the cache or kept from an existing document, and those that failed,
    // in the order they ran. A failed subsection is never counted as written.
    int64_t written_subsections = 0;
    std::vector<FailedSubsection> failed_subsections;
};

// Identity, job log, first progress point and writing rules.
void start_job(JobHost &host, const JobArgs &args, Progress &progress, JobState &state);
// Whether a partial modification is prepared, and of which sections.
void set_up_modification(JobHost &host, const JobArgs &args, JobState &state);
// Templates and the order maps on the generator.
void load_job_templates(JobHost &host, const JobArgs &args);
// Project cache folder, cache report, subsection count and output folder.
void set_up_project_cache(JobHost &host, const JobArgs &args, JobState &state);
// 000_metadata.json loaded, refreshed and written back.
void refresh_project_metadata(JobHost &host, const JobArgs &args, JobState &state);
// Business information and competitors, from the cache or analysed.
void run_analysis_stage(JobHost &host, const JobArgs &args, Progress &progress, JobState &state);
// The document built and saved, its output recorded in both metadata files.
void save_document(JobHost &host, const JobArgs &args, Progress &progress, JobState &state);

// ---- rules the stages use, plain values in and out ----

// The cache folder's entry names in the order of its listing: "000_" files
// first, then by section and subsection number, kind, name. A number piece
// that is no whole number counts as 0.
std::vector<std::string> sorted_cache_entries(std::vector<std::string> names);

// The text of a loaded "last_updated" for the load line: the parsed date and
// time as "%Y-%m-%d %H:%M:%S", or the text unchanged when it does not parse.
// A value that is not text is an error (common::TypeError).
std::string last_updated_text(const common::Value &value);

// The metadata record after the job's update: `loaded` (an object) keeps its
// keys and their positions; the identity fields are set, "outputs" kept or
// made empty, "user_id" set when given.
struct MetadataUpdate {
    std::string job_id, project_hash, timestamp, executive_summary, last_updated;
    std::optional<common::Value> user_id;
};
common::Value updated_metadata(common::Value loaded, const MetadataUpdate &update);

// json.dumps(value, indent=2, ensure_ascii=False)
std::string json_file_text(const common::Value &value);

// `record`, whose outputs end with `output`, as it is written over a file
// that holds the outputs `on_disk`: those outputs and then `output`, so a
// record never drops what another job recorded in that file; `record`
// unchanged when the file holds none.
common::Value with_output(common::Value record, const std::optional<common::Value> &on_disk,
                          const common::Value &output);
// The same done on `file`, under a lock on its folder; the written record.
common::Value save_with_output(const std::string &file, const common::Value &record, const common::Value &output);

// `record` as it is written over a file that holds the outputs `on_disk`
// once the entry `written` became `updated`: the last output equal to
// `written` replaced (appended when none is: the document stays, so it is
// recorded), the others kept as they are. Without outputs on disk, the
// record's own outputs are taken.
common::Value with_updated_output(common::Value record, const std::optional<common::Value> &on_disk,
                                  const common::Value &written, const common::Value &updated);
// The same done on `file`, under a lock on its folder; the written record.
common::Value save_with_updated_output(const std::string &file, const common::Value &record,
                                       const common::Value &written, const common::Value &updated);

// `record` written over `file` under a lock on its folder, with the outputs
// the file holds then in place of its own (another job may have recorded one
// since `record` was loaded); the written record.
common::Value save_keeping_outputs(const std::string &file, const common::Value &record);

// `output` appended to the record in `file` under a lock on its folder,
// unless an output there has its file_path already; a missing file is made
// holding only that output when `make`. False when the file was left as it
// was (recorded already, missing, or not a record with an outputs list).
bool record_missing_output(const std::string &file, const common::Value &output, bool make);

// The failed subsections as their records read them: one object per
// subsection, {"section", "subsection", "error"}, in the order they ran.
common::Value failed_subsection_values(const std::vector<FailedSubsection> &failed);

// The summary's figures and its nine lines.
struct UsageFigures {
    common::Value api_calls, total_tokens, prompt_tokens, completion_tokens, total_cost, total_cost_krw;
};
std::vector<std::string> summary_lines(double duration, const UsageFigures &usage);

// stem + "_" + the timestamp (the local time as "%Y%m%d_%H%M%S" when none
// or empty is given) + "." + format.
std::string output_file_name(const std::string &stem, const std::optional<std::string> &timestamp,
                             const std::string &format);

// The refusal of a job value that names a file or folder: "/", "\\" or NUL.
bool names_a_path(const std::string &value);

}  // namespace plancraft::pipeline
