// ZodOvizDocument.extract_pagebreak_setting.
#include "common/py/args.hpp"
#include "common/py/pybind.hpp"
#include "services/report/plancraft/module/registry.hpp"
#include "services/report/plancraft/setup/pagebreak.hpp"

namespace plancraft::bind {

namespace {

// Gives ZodOvizDocument a method that requires a str summary, copies it into a std::string and
// returns the bool that setup::extract_pagebreak_setting finds for it; self is not read, so
// nothing stored on the object reaches the decision.
bool extract_pagebreak_setting(py::object self, py::object executive_summary) {
    std::string summary = common::py_util::require_str(executive_summary, "executive_summary");
    return setup::extract_pagebreak_setting(summary);
}

void register_pagebreak(py::module_ &m) {
    add_method(m, "ZodOvizDocument", "extract_pagebreak_setting",
               py::cpp_function(&extract_pagebreak_setting, py::name("extract_pagebreak_setting"), py::arg("self"),
                                py::arg("executive_summary")));
}

}  // namespace

PLANCRAFT_BINDING(61, register_pagebreak);

}  // namespace plancraft::bind
