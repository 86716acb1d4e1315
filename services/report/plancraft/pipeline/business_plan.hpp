// create_business_plan as one run: the guarded part (every stage in order),
// the outer failure handler, and the final step that runs once on every way
// out and decides the record.
#pragma once

#include "services/report/plancraft/pipeline/job_stages.hpp"

namespace plancraft::pipeline {

inline constexpr const char *FAILURE_TEXT = "파일 생성에 실패했습니다.";

// Runs the job; returns its ReportJobResult. A cancellation while the job
// waits ends in the record like an error, without the handler's lines. An
// interrupt or exit raised by a host call (KeyboardInterrupt, SystemExit)
// still gets the summary, then goes on to the caller. Only a failure of the
// final step itself is raised otherwise.
HostRef create_business_plan(JobHost &host, const JobArgs &args);

// The stages after the analyses: section generation, the document and its
// output record. Sets state.output_path once a document is saved.
void generate_and_save(JobHost &host, const JobArgs &args, Progress &progress, JobState &state);

// The final step alone.
HostRef finish_job(JobHost &host, const JobState &state);

}  // namespace plancraft::pipeline
