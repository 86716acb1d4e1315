/*
 * Lets work deep inside a job learn that it should stop, from a thread-local job pointer and a
 * process-wide count of interrupt reports.
 */
#include "services/report/plancraft/module/job_stop.hpp"

#include <atomic>

#include "common/py/edge.hpp"

namespace plancraft::bind {

namespace {

thread_local const common::py_util::CallContext *t_job = nullptr;
thread_local unsigned t_reports_at_start = 0;
std::atomic<unsigned> g_interrupt_reports{0};

}  // namespace

RunningJob::RunningJob(const common::py_util::CallContext &ctx) : outer_(t_job), outer_reports_(t_reports_at_start) {
    t_job = &ctx;
    // Remembers the count at the start: if 2 reports were noted before, only a change from 2 stops
    // this job.
    t_reports_at_start = g_interrupt_reports.load();
}

RunningJob::~RunningJob() {
    // Putting the outer pair back lets scopes nest on one thread.
    t_job = outer_;
    t_reports_at_start = outer_reports_;
}

void note_interrupt_report() { ++g_interrupt_reports; }

void stop_if_job_cancelled() {
    if (!t_job || (!t_job->cancelled() && g_interrupt_reports.load() == t_reports_at_start)) return;
    common::py_util::call_python([] {
        PyErr_SetString(common::py_util::import_cached("asyncio").attr("CancelledError").ptr(),
                        "the report job was cancelled");
        throw py::error_already_set();
    });
}

}  // namespace plancraft::bind
