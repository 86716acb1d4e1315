/*
 * Lets native analysis code use the Python generator and its surroundings: each method takes the
 * GIL through call_python and passes Python objects on as held references. Whatever must be
 * awaited goes through await_made, which runs it on the event loop of the bridged call. So bind
 * must come before pause or report, while the other methods work without it.
 */
#include "services/report/plancraft/module/host_analysis.hpp"

#include "common/errors.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/interop.hpp"
#include "common/py/stdout.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

using common::py_util::call_python;
using content::HostRef;

PyAnalysisHost::PyAnalysisHost(py::object self) : self_(hold(std::move(self))) {}

PyAnalysisHost::~PyAnalysisHost() = default;

HostRef PyAnalysisHost::await_made(const std::function<py::object()> &make) {
    // Without a bound call there is no loop to await on, so this fails at once.
    if (!ctx_) throw common::RuntimeError("the business analysis awaits outside a bridged call");
    HostRef out;
    // A cancelled callee arrives as common::CancelledError, which every guard lets through.
    common::py_util::await_on_loop(*ctx_, make,
                                   [&](py::handle r) { out = hold(py::reinterpret_borrow<py::object>(r)); });
    return out;
}

HostRef PyAnalysisHost::configured_llm() {
    // The configuration is loaded at each call; "openai" stands in only when USE_LLM is missing.
    return call_python([&] { return hold(package().attr("load_config")().attr("get")("USE_LLM", "openai")); });
}

void PyAnalysisHost::pause(double seconds) {
    call_python([&] { await_made([&] { return common::py_util::import_cached("asyncio").attr("sleep")(seconds); }); });
}

void PyAnalysisHost::report(const HostRef &callback, const std::vector<HostRef> &args) {
    call_python([&] {
        py::object cb = held(callback);
        py::tuple call_args(args.size());
        // The arguments are unpacked before the hop to the loop, and the lambda below owns its
        // copies.
        for (size_t i = 0; i < args.size(); ++i) call_args[i] = held(args[i]);
        // The callable runs on the loop's thread, as a coroutine of the loop
        // would call it; what it gives back is awaited there when it can be.
        HostRef answer = await_made([&] {
            return common::py_util::make_immediate([cb, call_args]() -> py::object { return cb(*call_args); });
        });
        py::object result = held(answer);
        // A plain callback that returns None is finished here. An async one returns a coroutine,
        // which is awaited before report returns.
        if (common::py_util::import_cached("inspect").attr("isawaitable")(result).cast<bool>())
            await_made([&] { return result; });
    });
}

void PyAnalysisHost::print(const std::string &line) {
    call_python([&] { common::py_util::print_line(common::py_util::carried_str(line)); });
}

std::optional<HostRef> PyAnalysisHost::cache_paths() {
    return call_python([&]() -> std::optional<HostRef> {
        // A fresh object cannot equal any real value, so a missing attribute gives nullopt while
        // cache_paths = None gives a held None.
        py::object absent = common::py_util::import_cached("builtins").attr("object")();
        py::object v = py::getattr(held(self_), "cache_paths", absent);
        if (v.is(absent)) return std::nullopt;
        return hold(v);
    });
}

}  // namespace plancraft::bind
