#include "services/report/plancraft/pipeline/business_plan.hpp"

#include "common/clock.hpp"
#include "common/errors.hpp"

namespace plancraft::pipeline {

namespace {

void run_stages(JobHost &host, const JobArgs &args, Progress &progress, JobState &state) {
    state.start_time = common::clock::now();
    state.output_path.reset();
    start_job(host, args, progress, state);
    set_up_modification(host, args, state);
    load_job_templates(host, args);
    set_up_project_cache(host, args, state);
    refresh_project_metadata(host, args, state);
    run_analysis_stage(host, args, progress, state);
    generate_and_save(host, args, progress, state);
}

// "오류 발생: ..." and "문서 생성 실패: ..." in the job log, the trace on
// standard error. A failure of the handler itself does not keep the final
// step from running.
void report_failure(JobHost &host, const std::exception &e) {
    try {
        host.log(LogLevel::error, std::string("오류 발생: ") + e.what());
        host.log(LogLevel::error, std::string("문서 생성 실패: ") + e.what());
        host.print_trace(std::current_exception());
    } catch (const std::exception &) {
    }
}

}  // namespace

HostRef create_business_plan(JobHost &host, const JobArgs &args) {
    JobState state;
    state.start_time = common::clock::now();
    Progress progress(host, args.progress_callback);
    std::exception_ptr interrupt;
    try {
        run_stages(host, args, progress, state);
    } catch (const common::Interrupt &i) {
        if (!host.is_cancellation(i.original)) interrupt = std::current_exception();
    } catch (const common::CancelledError &) {
        // Cancelled while waiting: no handler lines, the record all the same.
    } catch (const std::exception &e) {
        try {
            report_failure(host, e);
        } catch (const common::Interrupt &i) {
            if (!host.is_cancellation(i.original)) interrupt = std::current_exception();
        }
    }
    HostRef record = finish_job(host, state);
    if (interrupt) std::rethrow_exception(interrupt);
    return record;
}

}  // namespace plancraft::pipeline
