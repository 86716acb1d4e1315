// ZodOvizContentGenerator._load_system_message and _extract_user_global_prompt.
#include <string>
#include <vector>

#include "common/paths.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "services/report/plancraft/module/registry.hpp"
#include "services/report/plancraft/setup/system_messages.hpp"

namespace plancraft::bind {

namespace {

// Reads everything it needs from Python into plain values, builds the message in C++ without the
// GIL, then goes back to Python for the log lines and the result.
py::str load_system_message(py::object self, py::object message_type) {
    std::string type = common::py_util::require_str(message_type, "message_type");
    std::string config_dir = common::paths::join(
        common::paths::abspath(py::str(package().attr("current_dir")).cast<std::string>()), "config");
    setup::SummaryState summary;
    // The attribute may not exist yet on self; that case then counts the same as None.
    py::object value = py::getattr(self, "executive_summary", py::none());
    // Three cases come out of this. A missing or falsy summary leaves present false, a str fills
    // text, and any other object fills only kind. A non-empty dict, for example, gives present
    // true, its kind name and no text.
    if (common::py_util::truthy(value)) {
        summary.present = true;
        if (py::isinstance<py::str>(value)) {
            summary.text = common::py_util::utf8_of(value);
        } else {
            summary.kind = common::py_util::kind_name(value);
        }
    }
    // The error callback runs without the GIL, where the Python logger must not be called, so the
    // lines are collected here.
    std::vector<std::string> errors;
    std::string message;
    {
        py::gil_scoped_release release;
        std::string config_file = common::paths::expanduser("~/.morvo/morvo.conf");
        message = setup::load_system_message(config_dir, config_file, type, summary,
                                             [&](const std::string &line) { errors.push_back(line); });
    }
    // The GIL is held again after the block above, so the collected lines can be logged, in the
    // order they came.
    for (const auto &line : errors) self.attr("logger").attr("error")(line);
    return py::str(message);
}

// Checks that the summary is a str, so None raises, and leaves the extraction to C++; self is not
// consulted.
py::str extract_user_global_prompt(py::object self, py::object executive_summary) {
    std::string summary = common::py_util::require_str(executive_summary, "executive_summary");
    return py::str(setup::extract_user_global_prompt(summary));
}

void register_system_messages(py::module_ &m) {
    add_method(m, "ZodOvizContentGenerator", "_load_system_message",
               py::cpp_function(&load_system_message, py::name("_load_system_message"), py::arg("self"),
                                py::arg("message_type")));
    add_method(m, "ZodOvizContentGenerator", "_extract_user_global_prompt",
               py::cpp_function(&extract_user_global_prompt, py::name("_extract_user_global_prompt"), py::arg("self"),
                                py::arg("executive_summary")));
}

}  // namespace

PLANCRAFT_BINDING(85, register_system_messages);

}  // namespace plancraft::bind
