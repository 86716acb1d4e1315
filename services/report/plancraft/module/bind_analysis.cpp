// The doors of the business analyses: ZodOvizContentGenerator's
// analyze_business_info, analyze_competitors and analyze_target_market,
// coroutines whose C++ awaits the generator's searches, its model calls and
// the pauses on the caller's loop, so they run on the waiting-work executor.
#include <memory>

#include "common/py/args.hpp"
#include "common/py/async_bridge.hpp"
#include "common/py/pybind.hpp"
#include "services/report/plancraft/content/business_analysis.hpp"
#include "services/report/plancraft/content/competitor_analysis.hpp"
#include "services/report/plancraft/content/target_market.hpp"
#include "services/report/plancraft/module/host_analysis.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/module/host_section_writer.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

namespace {

using common::py_util::CallContext;

// Both adapters of one call, made and dropped with the GIL held.
struct AnalysisHosts {
    // Both adapters wrap the same Python object, so the writer and the analysis side act on one
    // generator.
    explicit AnalysisHosts(const py::object &self) : writer(self), extra(self) {}
    // Has to run before either adapter is used by an analysis, since the call context exists only
    // once the job has started.
    void bind(const CallContext &call) {
        writer.bind(call);
        extra.bind(call);
    }
    PyWriterHost writer;
    PyAnalysisHost extra;
};

// Shared path of the three analyses: it builds the adapters, hands a job to the waiting executor,
// and turns the job's HostRef result back into a Python object for the awaiting caller. fn
// receives the two adapters by reference and must not keep them beyond the call.
template <class Fn>
py::object analysis(py::object self, Fn fn) {
    // Shared ownership keeps the adapters alive after this function returns, and lets copies of
    // the job refer to the same pair.
    auto hosts = std::make_shared<AnalysisHosts>(self);
    return common::py_util::run_async(
        [hosts, fn = std::move(fn)](const CallContext &call) {
            hosts->bind(call);
            return fn(hosts->writer, hosts->extra);
        },
        [](cache::HostRef result) { return held(result); }, common::py_util::waiting_executor());
}

py::object analyze_business_info(py::object self, py::object executive_summary, py::object progress_callback) {
    // Checked before run_async is reached, so a wrong type raises from the call itself and no job
    // is started.
    if (!PyUnicode_Check(executive_summary.ptr()))
        common::py_util::raise_arg_type("executive_summary", "str", executive_summary);
    // The text is copied into a C++ string here, so the job can read it without going back to the
    // Python object.
    std::string summary = common::py_util::carried_utf8_of(executive_summary);
    std::optional<cache::HostRef> callback;
    // None leaves the optional empty, so the analysis can tell "no callback" from a held Python
    // object.
    if (!progress_callback.is_none()) callback = hold(progress_callback);
    // Captured by value because the job runs after this frame has gone.
    return analysis(self, [summary, callback](content::WriterHost &w, content::AnalysisHost &x) {
        return content::analyze_business_info(w, x, summary, callback);
    });
}

py::object analyze_competitors(py::object self, py::object business_info) {
    // The argument is not type-checked here; it is held as an opaque host value and reaches the
    // analysis as given, whatever its type. The job's copy of the reference keeps the object
    // available until the analysis has run.
    cache::HostRef info = hold(std::move(business_info));
    return analysis(self, [info](content::WriterHost &w, content::AnalysisHost &x) {
        return content::analyze_competitors(w, x, info);
    });
}

py::object analyze_target_market(py::object self, py::object business_info) {
    // Handled as in analyze_competitors: no type check, and the reference travels inside the job.
    cache::HostRef info = hold(std::move(business_info));
    return analysis(self, [info](content::WriterHost &w, content::AnalysisHost &x) {
        return content::analyze_target_market(w, x, info);
    });
}

// The argument names given here are what Python callers use as keywords, so renaming one changes
// the interface. Only progress_callback may be left out; its None default becomes the empty
// optional in analyze_business_info.
void register_analysis(py::module_ &m) {
    const char *cls = "ZodOvizContentGenerator";
    add_method(m, cls, "analyze_business_info",
               py::cpp_function(&analyze_business_info, py::name("analyze_business_info"), py::arg("self"),
                                py::arg("executive_summary"), py::arg("progress_callback") = py::none()));
    add_method(m, cls, "analyze_competitors",
               py::cpp_function(&analyze_competitors, py::name("analyze_competitors"), py::arg("self"),
                                py::arg("business_info")));
    add_method(m, cls, "analyze_target_market",
               py::cpp_function(&analyze_target_market, py::name("analyze_target_market"), py::arg("self"),
                                py::arg("business_info")));
}

}  // namespace

PLANCRAFT_BINDING(112, register_analysis);

}  // namespace plancraft::bind
