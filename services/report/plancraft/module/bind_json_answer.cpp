// ZodOvizDocument._process_json_response and _extract_last_json_object.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/py/args.hpp"
#include "common/py/pybind.hpp"
#include "common/py/value.hpp"
#include "services/report/plancraft/llm/json_answer.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

namespace {

using llm::LogLevel;

// Copies the arguments into C++ values, works on them without the GIL, then returns to Python for
// logging and the result.
py::object process_json_response(py::object self, py::object result, py::object json_schema, py::object depth) {
    common::py_util::check_arg(result, "result", common::py_util::ArgKind::str);
    // A model's answer may hold lone surrogates (a \ud800 escape in the HTTP
    // body): they cross as Python holds them.
    std::string answer = surrogate_text(result);
    auto schema_dict = common::py_util::require_optional_dict(json_schema, "json_schema");
    // bool is a subclass of int in Python, so True would otherwise pass as depth 1; it is refused
    // like any other non-int.
    if (py::isinstance<py::bool_>(depth) || !py::isinstance<py::int_>(depth)) {
        common::py_util::raise_arg_type("_depth", "int", depth);
    }
    int64_t level = common::py_util::require_int(depth, "_depth");
    std::optional<common::Value> schema;
    if (schema_dict) schema = common::py_value::to_value(*schema_dict);

    // The logger is a Python object and cannot be called while the GIL is released, so lines are
    // collected here with their levels and written afterwards in the same order.
    std::vector<std::pair<LogLevel, std::string>> lines;
    std::optional<common::Value> value;
    std::exception_ptr failure;
    {
        py::gil_scoped_release release;
        try {
            value =
                llm::process_json_response(answer, schema ? &*schema : nullptr, level,
                                           [&](LogLevel l, const std::string &text) { lines.emplace_back(l, text); });
        } catch (...) {
            // Kept rather than thrown on, so that the collected lines are logged first and a
            // failed answer still leaves its trace.
            failure = std::current_exception();
        }
    }
    py::object logger = self.attr("logger");
    for (const auto &[l, text] : lines) logger.attr(level_name(l))(surrogate_str(text));
    if (failure) std::rethrow_exception(failure);
    // Without a failure the value has been assigned, so the dereference holds. Lone surrogates
    // that came in with the answer go back out.
    return common::py_value::to_python_keeping_surrogates(*value);
}

py::object extract_last_json_object(py::object self, py::object text) {
    std::string s = common::py_util::require_str(text, "text");
    std::optional<std::string> found;
    {
        py::gil_scoped_release release;
        // s is a C++ copy of the text, so the search touches no Python object while other threads
        // run.
        found = llm::extract_last_json_object(s);
    }
    // None means that no object was found. A find is returned as text, not as a parsed dict.
    if (!found) return py::none();
    return py::str(*found);
}

void register_json_answer(py::module_ &m) {
    add_method(m, "ZodOvizDocument", "_process_json_response",
               py::cpp_function(&process_json_response, py::name("_process_json_response"), py::arg("self"),
                                py::arg("result"), py::arg("json_schema") = py::none(), py::arg("_depth") = 0));
    add_method(m, "ZodOvizDocument", "_extract_last_json_object",
               py::cpp_function(&extract_last_json_object, py::name("_extract_last_json_object"), py::arg("self"),
                                py::arg("text")));
}

}  // namespace

PLANCRAFT_BINDING(62, register_json_answer);

}  // namespace plancraft::bind
