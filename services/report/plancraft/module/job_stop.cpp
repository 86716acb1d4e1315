#include "services/report/plancraft/module/job_stop.hpp"

#include "common/py/edge.hpp"

namespace plancraft::bind {

namespace {

thread_local const common::py_util::CallContext *t_job = nullptr;

}  // namespace

RunningJob::RunningJob(const common::py_util::CallContext &ctx) : outer_(t_job) { t_job = &ctx; }

RunningJob::~RunningJob() { t_job = outer_; }

void stop_if_job_cancelled() {
    if (!t_job || !t_job->cancelled()) return;
    common::py_util::call_python([] {
        PyErr_SetString(common::py_util::import_cached("asyncio").attr("CancelledError").ptr(),
                        "the report job was cancelled");
        throw py::error_already_set();
    });
}

}  // namespace plancraft::bind
