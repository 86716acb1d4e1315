// The door of the report job (pipeline/business_plan.hpp):
// ZodOvizContentGenerator.create_business_plan. The call checks its
// arguments and gives back a coroutine that runs nothing until awaited. The
// job runs on the waiting-work executor (it awaits the generator's analyses
// and the caller's progress callable on the caller's loop) and its record is
// handed over through a future of its own: a cancellation of the awaiting
// task reaches the job as a cancelled wait, the job runs its final step, and
// the caller receives the record rather than the CancelledError.
#include <pybind11/eval.h>

#include <memory>

#include "common/py/args.hpp"
#include "common/py/async_bridge.hpp"
#include "common/py/edge.hpp"
#include "common/py/made_once.hpp"
#include "common/py/pybind.hpp"
#include "common/py/translator.hpp"
#include "services/report/plancraft/module/host_job.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/module/job_stop.hpp"
#include "services/report/plancraft/module/registry.hpp"
#include "services/report/plancraft/pipeline/business_plan.hpp"

namespace plancraft::bind {

namespace {

using common::py_util::ArgKind;
using common::py_util::CallContext;

// run_job(start): awaits the job that start() sets going; a cancellation of
// the awaiting task is passed to the job, whose record is still awaited. A job
// cancelled before it began (it never ran) leaves as the cancellation.
py::object job_runner() {
    // A plain pointer rather than a static py::object, so no static destructor drops a Python
    // reference after the interpreter has shut down.
    static py::object *runner = nullptr;
    return common::py_util::made_once_under_gil(runner, [] {
        // This dict becomes the globals of the code below: run_job finds asyncio and _retrieve in
        // it, and the returned function keeps it alive.
        py::dict scope;
        scope["__builtins__"] = py::module_::import("builtins");
        // shield lets the awaiting task be cancelled without cancelling the waiter. On
        // cancellation a record already there is returned; otherwise the job's task is cancelled
        // and waited for, and the loop goes round to await the record again. An empty started list
        // means the job never ran, so nothing would ever settle done, and the cancellation is
        // raised instead of waiting forever. _retrieve reads the task's exception so that asyncio
        // does not report it as never retrieved; the caller gets that failure through done.
        py::exec(R"(
import asyncio

def _retrieve(task):
    if not task.cancelled():
        task.exception()

async def run_job(start):
    coro, done, started = start()
    task = asyncio.ensure_future(coro)
    task.add_done_callback(_retrieve)
    waiter = asyncio.wrap_future(done)
    while True:
        try:
            return await asyncio.shield(waiter)
        except asyncio.CancelledError:
            if waiter.done() and not waiter.cancelled():
                return waiter.result()
            task.cancel()
            try:
                await asyncio.wait([task])
            except asyncio.CancelledError:
                pass
            if not started:
                raise
)",
                 scope);
        return py::object(scope["run_job"]);
    });
}

std::string job_text(py::handle obj, const char *param) {
    common::py_util::check_arg(obj, param, ArgKind::str);
    return common::py_util::carried_utf8_of(obj);
}

// None becomes nullopt, while an empty str still counts as given.
std::optional<std::string> job_optional_text(py::handle obj, const char *param) {
    common::py_util::check_arg(obj, param, ArgKind::str, true);
    if (obj.is_none()) return std::nullopt;
    return common::py_util::carried_utf8_of(obj);
}

// Carries a failure as a value from the worker to the finishing lambda, which has to see it to
// settle the done future. A null error means record holds the result.
struct JobOutcome {
    HostRef record;
    std::exception_ptr error;
};

// The text arguments are checked here, before any coroutine exists, so a wrong type raises at the
// call itself and not at the await.
py::object create_business_plan(py::object self, py::object executive_summary, py::object output_dir,
                                py::object output_format, py::object timestamp, py::object use_cache,
                                py::object project_hash, py::object template_name, py::object progress_callback,
                                py::object modification_mode, py::object existing_document_path,
                                py::object existing_document_content, py::object sections_to_modify,
                                py::object preserve_formatting) {
    pipeline::JobArgs args;
    args.executive_summary = job_text(executive_summary, "executive_summary");
    // Called for its type check alone; the value used is the path's bytes from the next line.
    job_text(output_dir, "output_dir");
    args.output_dir = common::py_util::path_bytes(output_dir);
    args.output_format = job_text(output_format, "output_format");
    args.timestamp = job_optional_text(timestamp, "timestamp");
    args.project_hash = job_optional_text(project_hash, "project_hash");
    args.template_name = job_optional_text(template_name, "template");
    args.modification_mode = job_text(modification_mode, "modification_mode");
    args.existing_document_path = job_optional_text(existing_document_path, "existing_document_path");
    // The text form served to check the type and detect None. It is replaced by the path's bytes
    // only when a path was given, so path_bytes is not handed None.
    if (args.existing_document_path) args.existing_document_path = common::py_util::path_bytes(existing_document_path);
    args.existing_document_content = job_optional_text(existing_document_content, "existing_document_content");
    // These go to the pipeline as the caller's own objects, with no type check here. The last
    // three keep the original object beside the converted text or path set above.
    args.use_cache = hold(use_cache);
    args.progress_callback = hold(progress_callback);
    args.sections_to_modify = hold(sections_to_modify);
    args.preserve_formatting = hold(preserve_formatting);
    args.executive_summary_value = hold(executive_summary);
    args.template_value = hold(template_name);
    args.output_dir_value = hold(output_dir);

    // Runs when run_job is first awaited, not when create_business_plan is called. Each run makes
    // its own host, started list and done future, so no state is shared between jobs.
    py::object start = py::cpp_function([self, args]() {
        auto host = std::make_shared<PyJobHost>(self);
        py::list started;
        HostRef started_ref = hold(started);
        // A concurrent.futures.Future belongs to no event loop; run_job wraps it for the loop it
        // is running on.
        HostRef done = hold(common::py_util::import_cached("concurrent.futures").attr("Future")());
        py::object coro = common::py_util::run_async(
            [host, args, started_ref](const CallContext &ctx) {
                // The job's first act, since run_job takes a non-empty list as proof that the job
                // began and that a record is worth waiting for. The append goes through
                // call_python because this lambda runs on an executor thread.
                common::py_util::call_python([&] { held(started_ref).attr("append")(true); });
                host->bind(ctx);
                // Lives until the lambda returns, so it spans the whole pipeline call, including
                // the path where the failure is caught.
                RunningJob running(ctx);
                JobOutcome out;
                try {
                    out.record = pipeline::create_business_plan(*host, args);
                } catch (...) {
                    out.error = std::current_exception();
                }
                return out;
            },
            [done](JobOutcome out) -> py::object {
                // raise_translated turns the stored failure into a Python exception. Its value
                // goes to done, where run_job raises it to the caller, and the rethrow ends the
                // job's task with the same failure.
                if (out.error) {
                    try {
                        common::py_util::raise_translated(out.error);
                    } catch (py::error_already_set &e) {
                        held(done).attr("set_exception")(e.value());
                        throw;
                    }
                }
                py::object record = held(out.record);
                // The record is delivered twice: through done, which is what run_job returns, and
                // as the result of the task itself.
                held(done).attr("set_result")(record);
                return record;
            },
            common::py_util::waiting_executor());
        // The order matches the unpacking in run_job: coroutine, future, started list.
        return py::make_tuple(coro, held(done), started);
    });
    // Calling run_job only creates its coroutine object; start is not invoked until that is
    // awaited.
    return job_runner()(start);
}

void register_job(py::module_ &m) {
    // The Python keyword is template, while the C++ parameter is template_name because template is
    // reserved in C++. The py::arg list follows the parameter order, so the two must change
    // together.
    add_method(m, "ZodOvizContentGenerator", "create_business_plan",
               py::cpp_function(&create_business_plan, py::name("create_business_plan"), py::arg("self"),
                                py::arg("executive_summary"), py::arg("output_dir"), py::arg("output_format") = "pdf",
                                py::arg("timestamp") = py::none(), py::arg("use_cache") = true,
                                py::arg("project_hash") = py::none(), py::arg("template") = py::none(),
                                py::arg("progress_callback") = py::none(), py::arg("modification_mode") = "full",
                                py::arg("existing_document_path") = py::none(),
                                py::arg("existing_document_content") = py::none(),
                                py::arg("sections_to_modify") = py::none(), py::arg("preserve_formatting") = true));
}

}  // namespace

PLANCRAFT_BINDING(130, register_job);

}  // namespace plancraft::bind
