// The doors of subsection processing (content/section_frame.hpp,
// content/section_runner.hpp): ZodOvizContentGenerator.process_section_template
// and ._process_section_with_context. Both are coroutines whose C++ awaits the
// generator's other coroutines, so they run on the waiting-work executor,
// never on a thread of the loop's default executor that those callees need.
#include <memory>

#include "common/py/args.hpp"
#include "common/py/async_bridge.hpp"
#include "common/py/pybind.hpp"
#include "services/report/plancraft/content/section_frame.hpp"
#include "services/report/plancraft/content/section_runner.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/module/host_section.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

namespace {

using common::py_util::CallContext;

// Both coroutines of this file start here. The host takes over self and sits in a shared_ptr,
// because the work goes on after this function has returned its Python object. The first lambda
// runs body on the waiting executor, and the second turns the HostRef it yields back into a Python
// object.
py::object bridged(py::object self, std::function<cache::HostRef(PySectionHost &)> body) {
    auto host = std::make_shared<PySectionHost>(std::move(self));
    return common::py_util::run_async(
        [host, body = std::move(body)](const CallContext &ctx) {
            // The call's context exists only once run_async invokes this lambda, so the host is
            // bound here, and before body, which reaches Python through the host.
            host->bind(ctx);
            return body(*host);
        },
        [](cache::HostRef result) { return held(result); }, common::py_util::waiting_executor());
}

py::object process_section_template(py::object self, py::object tmpl, py::object input_data, py::object cache_paths) {
    // The job captures args by value, so the held references travel with it. Capturing the
    // parameters by reference would leave the job with dangling ones once this function returns.
    content::FrameArgs args{hold(tmpl), hold(input_data), hold(cache_paths)};
    return bridged(std::move(self),
                   [args](PySectionHost &host) { return content::process_section_template(host, args); });
}

// Takes a str, or a subclass of it, and refuses anything else, None included, with an error that
// names the parameter.
std::string text_arg(py::handle obj, const char *param) {
    if (!PyUnicode_Check(obj.ptr())) common::py_util::raise_arg_type(param, "str", obj);
    return common::py_util::carried_utf8_of(obj);
}

py::object process_section_with_context(py::object self, py::object section_name, py::object subsection_name,
                                        py::object tmpl, py::object context, py::object cache_paths,
                                        py::object progress_callback, py::object group_index,
                                        py::object progress_value) {
    content::RunArgs args;
    // The checks come before any work is scheduled, so a wrong type never reaches the executor.
    args.section_text = text_arg(section_name, "section_name");
    args.subsection_text = text_arg(subsection_name, "subsection_name");
    // None is accepted here and for progress_value, which is what a caller who leaves them out
    // passes.
    args.group_index = common::py_util::require_optional_int(group_index, "group_index");
    args.progress_value = common::py_util::require_optional_int(progress_value, "progress_value");
    // The two names travel twice: as text for the C++ side and as the caller's own objects for
    // calls back into Python.
    args.section_name = hold(section_name);
    args.subsection_name = hold(subsection_name);
    args.tmpl = hold(tmpl);
    args.context = hold(context);
    args.cache_paths = hold(cache_paths);
    args.callback = hold(progress_callback);
    return bridged(std::move(self), [args](PySectionHost &host) { return content::run_section(host, args); });
}

void register_section_processing(py::module_ &m) {
    const char *cls = "ZodOvizContentGenerator";
    // The C++ parameter is tmpl because template is a reserved word; py::arg keeps the keyword
    // Python callers use.
    add_method(m, cls, "process_section_template",
               py::cpp_function(&process_section_template, py::name("process_section_template"), py::arg("self"),
                                py::arg("template"), py::arg("input_data"), py::arg("cache_paths")));
    add_method(
        m, cls, "_process_section_with_context",
        py::cpp_function(&process_section_with_context, py::name("_process_section_with_context"), py::arg("self"),
                         py::arg("section_name"), py::arg("subsection_name"), py::arg("template"), py::arg("context"),
                         py::arg("cache_paths"), py::arg("progress_callback") = py::none(),
                         py::arg("group_index") = py::none(), py::arg("progress_value") = py::none()));
    m.attr("_SectionErrorResult") = section_error_result_type();
}

}  // namespace

PLANCRAFT_BINDING(110, register_section_processing);

}  // namespace plancraft::bind
