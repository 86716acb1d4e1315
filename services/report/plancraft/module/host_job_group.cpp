// The parallel group of a report job on the caller's loop. The semaphore,
// the runs and their gather are asyncio objects: they are made inside the
// group's coroutine, so only the loop's thread ever makes or touches them,
// while the job's own thread waits for the whole group through await_on_loop.
#include <pybind11/eval.h>

#include "common/errors.hpp"
#include "common/py/args.hpp"
#include "common/py/made_once.hpp"
#include "services/report/plancraft/module/host_job.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

using common::py_util::call_python;
using pipeline::HostRef;

namespace {

// run_group(generator, runs, context, cache_paths, callback, group_index,
// limit): every run holds a permit of the group's semaphore for the whole
// processing of its subsection and gives it back on every way out (the
// `async with`); the runs take permits in run order. gather keeps every
// outcome, errors included, in run order; cancelling the group cancels its runs.
py::object group_runner() {
    static py::object *runner = nullptr;
    return common::py_util::made_once_under_gil(runner, [] {
        py::dict scope;
        scope["__builtins__"] = py::module_::import("builtins");
        py::exec(R"(
import asyncio

async def run_group(generator, runs, context, cache_paths, callback, group_index, limit):
    semaphore = asyncio.Semaphore(limit)

    async def process_with_semaphore(section, subsection, template, ctx, paths, progress_value):
        async with semaphore:
            return await generator._process_section_with_context(
                section, subsection, template, ctx, paths, callback, group_index, progress_value)

    semaphore_tasks = [process_with_semaphore(section, subsection, template, context, cache_paths, value)
                       for section, subsection, template, value in runs]
    return await asyncio.gather(*semaphore_tasks, return_exceptions=True)
)",
                 scope);
        return py::object(scope["run_group"]);
    });
}

}  // namespace

std::vector<pipeline::RunOutcome> PyJobHost::run_group(const std::vector<pipeline::GroupRun> &runs,
                                                       const HostRef &context, const HostRef &cache_paths,
                                                       const HostRef &callback, int group_index, int64_t limit) {
    if (limit < 1) throw common::ValueError("MAX_CONCURRENT_SECTIONS must be at least 1");
    if (!ctx_) throw common::RuntimeError("the report job awaits outside a bridged call");
    std::vector<pipeline::RunOutcome> outcomes;
    call_python([&] {
        py::list listed;
        for (const auto &run : runs)
            listed.append(
                py::make_tuple(held(run.section), held(run.subsection), held(run.tmpl), py::int_(run.progress_value)));
        py::object base_exception = py::module_::import("builtins").attr("BaseException");
        common::py_util::await_on_loop(
            *ctx_,
            [&] {
                return group_runner()(held(self_), listed, held(context), held(cache_paths), held(callback),
                                      group_index, limit);
            },
            [&](py::handle results) {
                for (py::handle item : results) {
                    pipeline::RunOutcome out;
                    if (py::isinstance(item, base_exception))
                        out.error = common::py_util::carried_utf8_of(py::str(item));
                    else
                        out.result = hold(py::reinterpret_borrow<py::object>(item));
                    outcomes.push_back(std::move(out));
                }
            });
    });
    return outcomes;
}

}  // namespace plancraft::bind
