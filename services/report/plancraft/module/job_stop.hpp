// A cancelled report job (Ctrl+C, the caller cancelling its task) as the long
// stages of its thread see it. The job's waits already end at once on a
// cancellation; the document build, the save and the previews wait on
// nothing, so they ask between their steps instead.
#pragma once

#include "common/py/async_bridge.hpp"

namespace plancraft::bind {

// Marks the calling thread as running the job of `ctx` for the scope's life,
// the host's calls the job makes on this thread and the doors they reach again
// included.
class RunningJob {
  public:
    explicit RunningJob(const common::py_util::CallContext &ctx);
    ~RunningJob();
    RunningJob(const RunningJob &) = delete;
    RunningJob &operator=(const RunningJob &) = delete;

  private:
    const common::py_util::CallContext *outer_;
    unsigned outer_reports_;
};

// The interrupt report (Ctrl+C, or SIGTERM taken as it) has begun: the process
// is ending, and every job running stops at its next step, whichever task of
// the loop the interrupt reached.
void note_interrupt_report();

// Once the job running on this thread was cancelled, or an interrupt report
// began since it started, raises asyncio's CancelledError as an interrupt: no ordinary-error guard of a stage takes
// it, and the job ends as a cancelled wait ends it. Nothing outside a job.
void stop_if_job_cancelled();

}  // namespace plancraft::bind
