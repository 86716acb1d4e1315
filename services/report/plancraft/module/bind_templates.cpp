// ZodOvizDocument's template side: load_prompt_templates (a set's file, with
// its fallback to the default set, never raising), _load_section_templates
// (the section outline with two-digit order numbers) and _sanitize_filename.
// The stages are setup/template_files.cpp and setup/section_outline.cpp.
#include "common/paths.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "common/py/value.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/module/logged_failure.hpp"
#include "services/report/plancraft/module/registry.hpp"
#include "services/report/plancraft/output/safe_name.hpp"
#include "services/report/plancraft/setup/section_outline.hpp"
#include "services/report/plancraft/setup/template_files.hpp"

namespace plancraft::bind {

namespace {

constexpr const char *TEMPLATES_DOCUMENT = "ZodOvizDocument";

// The folder is worked out anew on each call from the package's current_dir, so a changed value
// takes effect at the next load. It reads a Python attribute and therefore needs the GIL.
std::string templates_folder() {
    std::string current_dir = py::str(package().attr("current_dir"));
    return common::paths::abspath(common::paths::join(current_dir, "templates"));
}

py::object load_prompt_templates(py::object self, py::object executive_summary, py::object template_obj) {
    // Checked outside logged_failure: a template that is neither str nor None raises to the
    // caller, and only what happens after this line can end in the empty dict.
    std::optional<std::string> template_name = common::py_util::require_optional_str(template_obj, "template");
    return logged_failure(
        self, "템플릿 로드 실패: ",
        [&]() -> py::object {
            std::string folder = templates_folder();
            // The sink is made from self's logger while the GIL is held; the loading below writes
            // to it from a stretch that runs without the GIL.
            LogSink log = logger_of(self);
            common::Value value =
                common::py_util::without_gil([&] { return setup::load_prompt_templates(folder, template_name, log); });
            // The loaded value is plain C++ data until here. Python objects may be built from it
            // only now that the GIL is back.
            return common::py_value::to_python(value);
        },
        [](py::error_already_set &) -> py::object { return py::dict(); });
}

// Passes no fallback to logged_failure, unlike load_prompt_templates, so there is no empty outline
// to stand in for a failed one. The true in Failure asks for the traceback in the log as well.
py::object load_section_templates(py::object self) {
    return logged_failure(self, Failure("섹션 템플릿 로드 실패: ", true), [&]() -> py::object {
        // The adapter is built under the GIL and stays alive until the outline has been turned
        // back into a Python object, while the loading between runs without the GIL.
        PyOutline host(self);
        HostRef outline = common::py_util::without_gil([&] { return setup::load_section_templates(host); });
        return held(outline);
    });
}

// A filename that is not a str, None included, raises before any cleaning.
py::str sanitize_filename(py::object self, py::object filename) {
    std::string name = common::py_util::require_str(filename, "filename");
    return py::str(output::sanitize_filename(name));
}

void register_templates(py::module_ &m) {
    // With template left out, no name at all reaches the loader, which is not the same as an empty
    // name.
    add_method(m, TEMPLATES_DOCUMENT, "load_prompt_templates",
               py::cpp_function(&load_prompt_templates, py::name("load_prompt_templates"), py::arg("self"),
                                py::arg("executive_summary") = py::none(), py::arg("template") = py::none()));
    add_method(m, TEMPLATES_DOCUMENT, "_load_section_templates",
               py::cpp_function(&load_section_templates, py::name("_load_section_templates"), py::arg("self")));
    add_method(
        m, TEMPLATES_DOCUMENT, "_sanitize_filename",
        py::cpp_function(&sanitize_filename, py::name("_sanitize_filename"), py::arg("self"), py::arg("filename")));
}

}  // namespace

PLANCRAFT_BINDING(60, register_templates);

}  // namespace plancraft::bind
