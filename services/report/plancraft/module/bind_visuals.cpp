// The doors of the visuals (visuals/): charts, their check and label
// translation, the Graphviz and Mermaid renderers, the three model requests
// and the SWOT matrix source, all methods of ZodOvizContentGenerator.
#include <memory>
#include <optional>
#include <string>

#include "common/paths.hpp"
#include "common/py/args.hpp"
#include "common/py/async_bridge.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "common/py/value.hpp"
#include "services/report/plancraft/module/host_visuals.hpp"
#include "services/report/plancraft/module/registry.hpp"
#include "services/report/plancraft/visuals/chart_check.hpp"
#include "services/report/plancraft/visuals/chart_render.hpp"
#include "services/report/plancraft/visuals/figure_paths.hpp"
#include "services/report/plancraft/visuals/renderers.hpp"
#include "services/report/plancraft/visuals/requests.hpp"
#include "services/report/plancraft/visuals/swot_matrix.hpp"

namespace plancraft::bind {

namespace {

using common::py_util::path_bytes;
using common::py_util::path_str;
using common::py_util::require_str;
using common::py_util::without_gil;

constexpr const char *GENERATOR = "ZodOvizContentGenerator";

// Needs the GIL on entry, because the package attribute is read here. The settings are built again
// on every diagram call, so a changed current_dir counts from the next call on.
visuals::RendererSettings renderer_settings() {
    // py::str takes a Path object as well as a str. With current_dir "/srv/app" the settings are
    // read for "/srv/app/plancraft".
    std::string package_dir =
        common::paths::join(py::str(package().attr("current_dir")).cast<std::string>(), "plancraft");
    return without_gil([&] { return visuals::renderer_settings(package_dir); });
}

// A text argument that is part of a path: any str, carried as the file
// system's bytes (a name that is not UTF-8 still reaches its file).
std::string path_arg(py::handle value, const char *param) {
    // PyUnicode_Check accepts str and its subclasses only, so bytes or a pathlib.Path is refused
    // here under the parameter's own name.
    if (!PyUnicode_Check(value.ptr())) common::py_util::raise_arg_type(param, "str", value);
    return path_bytes(value);
}

py::object path_or_none(const std::optional<std::string> &path) {
    return path ? py::object(path_str(*path)) : py::object(py::none());
}

// ---- charts --------------------------------------------------------------------

py::str ensure_absolute_path(py::object, py::object path) {
    // The bytes are taken while the GIL is held. The lambda below then touches nothing but this
    // C++ string, which is what lets it run unlocked.
    std::string text = path_arg(path, "path");
    return path_str(without_gil([&] { return visuals::ensure_absolute_path(text); }));
}

// Bad chart data is answered with False and a log line, not an exception. A chart_type that is not
// a str is the exception to that: its check stands before the try block and raises to the caller.
py::bool_ validate_chart_data(py::object self, py::object chart_type, py::object labels, py::object datasets) {
    std::string type = require_str(chart_type, "chart_type");
    visuals::ChartCheck check;
    try {
        // Labels and datasets are converted inside the try block, so values that have no native
        // form count as a failed check.
        common::Value l = common::py_value::to_value(labels), d = common::py_value::to_value(datasets);
        check = without_gil([&] { return visuals::validate_chart_data(type, l, d); });
    } catch (py::error_already_set &e) {
        // KeyboardInterrupt, SystemExit and asyncio's CancelledError do not derive from Exception,
        // so they pass on to the caller. This handler must stay ahead of the std::exception one,
        // which would otherwise take them too, since error_already_set derives from it.
        if (!e.matches(PyExc_Exception)) throw;
        check = {false, common::py_util::str_of(e.value()), true};
    } catch (const std::exception &e) {  // the conversion's own refusals
        check = {false, e.what(), true};
    }
    if (check.ok) return py::bool_(true);
    py::object logger = self.attr("logger");
    // A caught error is logged as an argument of a format string, while a finding of the check is
    // the whole message. Python's logging applies no % formatting when there are no arguments, so
    // a finding that contains "100%" is printed as it stands.
    if (check.caught)
        logger.attr("error")("데이터 검증 중 오류 발생: %s", check.message);
    else
        logger.attr("error")(check.message);
    return py::bool_(false);
}

// The four text arguments are checked before any drawing starts, so a wrong type raises at once.
// The result is the path as a str, or None when the native call gives no path.
py::object create_chart(py::object self, py::object data, py::object chart_type, py::object output_dir,
                        py::object timestamp, py::object prefix) {
    visuals::ChartArgs args;
    args.chart_type = require_str(chart_type, "chart_type");
    args.output_dir = path_arg(output_dir, "output_dir");
    args.timestamp = path_arg(timestamp, "timestamp");
    args.prefix = path_arg(prefix, "prefix");
    // Both ports are declared outside the unlocked block, so they are built and destroyed with the
    // GIL held.
    PyVisualReport report(self);
    PyChartCanvas canvas(self);
    // The chart data is not converted here but when the native code calls `record`. That call
    // comes from the unlocked block, so call_python takes the GIL back for the conversion, and a
    // conversion error arises inside create_chart.
    auto record = [&] { return common::py_util::call_python([&] { return common::py_value::to_value(data); }); };
    return path_or_none(without_gil([&] { return visuals::create_chart(report, canvas, record, args); }));
}

// Rewrites the record's title, y-axis label and dataset labels in place
// through the generator's label table; an error leaves what was replaced.
py::object translate_chart_labels(py::object self, py::object chart_data) {
    // None, an empty dict or any other falsy record comes back untouched, before the label table
    // is looked up.
    if (!common::py_util::truthy(chart_data)) return chart_data;
    py::object mapping = self.attr("CHART_LABEL_MAPPING");
    // Handles one key of one dict. A missing key is not added, and a label the table lacks is
    // given back by get() as its own default: with the table {"Revenue": "매출"}, "Revenue" becomes
    // "매출" and "Costs" stays "Costs".
    auto translate = [&](py::object holder, const char *key) {
        py::str k(key);
        if (holder.contains(k)) holder[k] = mapping.attr("get")(holder[k], holder[k]);
    };
    // The options and data parts are handled independently, so a record with only one of them is
    // still translated.
    if (chart_data.contains(py::str("options"))) {
        py::object options = chart_data[py::str("options")];
        translate(options, "title");
        translate(options, "yAxisLabel");
    }
    if (chart_data.contains(py::str("data"))) {
        py::object data = chart_data[py::str("data")];
        if (data.contains(py::str("datasets")))
            for (auto dataset : data[py::str("datasets")])
                translate(py::reinterpret_borrow<py::object>(dataset), "label");
    }
    // The same object that came in is returned, so callers see the new labels through either
    // reference.
    return chart_data;
}

// ---- renderers -------------------------------------------------------------------

py::object create_diagram(py::object self, py::object data, py::object output_dir, py::object timestamp,
                          py::object prefix) {
    // These three checks come before the guarded conversion below, so a wrong path argument raises
    // while unreadable diagram data does not.
    std::string folder = path_arg(output_dir, "output_dir"), stamp = path_arg(timestamp, "timestamp"),
                start = path_arg(prefix, "prefix");
    visuals::DiagramInput input;
    // The type name is taken before the conversion, so it is known to the renderer even when the
    // data cannot be read.
    input.kind = common::py_util::type_name(data);
    try {
        // A failed conversion does not end the call. Its text travels in read_error, and
        // visuals::create_diagram receives it along with the type name and decides the outcome.
        input.record = common::py_value::to_value(data);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        input.read_error = common::py_util::str_of(e.value());
    } catch (const std::exception &e) {
        input.read_error = e.what();
    }
    // Settings and port are made after the try block and with the GIL held, so a failure here
    // reaches the caller and is not mistaken for unreadable data.
    visuals::RendererSettings settings = renderer_settings();
    PyVisualReport report(self);
    return path_or_none(
        without_gil([&] { return visuals::create_diagram(report, input, folder, stamp, start, settings); }));
}

py::object create_mermaid_diagram(py::object self, py::object mermaid_code, py::object output_path,
                                  py::object diagram_type) {
    // The code and the type are plain text and go through require_str, while the output path goes
    // through path_arg to keep file names that are not UTF-8.
    std::string code = require_str(mermaid_code, "mermaid_code");
    std::string path = path_arg(output_path, "output_path");
    std::string type = require_str(diagram_type, "diagram_type");
    visuals::RendererSettings settings = renderer_settings();
    PyVisualReport report(self);
    auto made = without_gil([&] { return visuals::create_mermaid_diagram(report, code, path, type, settings); });
    // The caller's own path object comes back, not a copy.
    return made ? output_path : py::object(py::none());
}

// ---- requests ------------------------------------------------------------------------

// A request as a coroutine: the work waits on the gateway coroutine, so it
// runs on the waiting-work executor, never on a thread of the loop's own.
template <class Stage>
py::object request(py::object self, Stage stage) {
    // The work outlives this function, so the port is shared with the stored lambda and not kept
    // on this stack frame.
    auto report = std::make_shared<PyVisualReport>(self);
    return common::py_util::run_async(
        [report, stage](const common::py_util::CallContext &ctx) {
            // The call context exists only once the work has started, so it is set here, before
            // the stage runs and can await anything through the port.
            report->set_call(&ctx);
            return stage(*report);
        },
        [](visuals::AnswerRef answer) { return held_answer(answer); }, common::py_util::waiting_executor());
}

py::object get_diagram_data(py::object self, py::object section_name, py::object content) {
    // Arguments are checked when the method is called, not when its result is awaited, so a wrong
    // type raises at the call itself.
    std::string name = require_str(section_name, "section_name"), text = require_str(content, "content");
    // The strings are captured by copy because the locals are gone by the time the stage runs.
    return request(self, [name, text](visuals::VisualReport &r) { return visuals::get_diagram_data(r, name, text); });
}

py::object extract_swot_data(py::object self, py::object content) {
    std::string text = require_str(content, "content");
    return request(self, [text](visuals::VisualReport &r) { return visuals::extract_swot_data(r, text); });
}

py::object get_sequence_data(py::object self, py::object section_name, py::object content, py::object section_type) {
    std::string name = require_str(section_name, "section_name"), text = require_str(content, "content"),
                type = require_str(section_type, "section_type");
    return request(
        self, [name, text, type](visuals::VisualReport &r) { return visuals::get_sequence_data(r, name, text, type); });
}

// ---- the SWOT matrix -------------------------------------------------------------------

py::object create_swot_matrix_dot(py::object self, py::object swot_data) {
    // Collects the error text from three places: the matrix builder, a Python error in the
    // conversion and a native one. Whichever sets it, the method ends in one log line and None.
    std::string failure;
    try {
        common::Value record = common::py_value::to_value(swot_data);
        std::optional<std::string> dot = without_gil([&]() -> std::optional<std::string> {
            // The builder's exception is turned into text inside the unlocked block, so it does
            // not travel out through without_gil. An empty optional then leads to the log line
            // below.
            try {
                return visuals::swot_matrix_dot(record);
            } catch (const std::exception &e) {
                failure = e.what();
                return std::nullopt;
            }
        });
        // The test is for presence, not length, so an empty source would still be returned as "".
        // Building the str stays inside the try block, so a failure there is logged as well.
        if (dot) return py::str(*dot);
    } catch (py::error_already_set &e) {
        // Interrupts and cancellation are not Exception subclasses and are passed on, not logged
        // as a failed matrix.
        if (!e.matches(PyExc_Exception)) throw;
        failure = common::py_util::str_of(e.value());
    } catch (const std::exception &e) {
        failure = e.what();
    }
    self.attr("logger").attr("error")("SWOT 매트릭스 DOT 소스 생성 실패: " + failure);
    return py::none();
}

// The names given to py::arg are part of the Python interface, since callers may pass these
// arguments by keyword. Renaming one breaks such calls even though the C++ side still builds.
void register_visuals(py::module_ &m) {
    add_method(
        m, GENERATOR, "_ensure_absolute_path",
        py::cpp_function(&ensure_absolute_path, py::name("_ensure_absolute_path"), py::arg("self"), py::arg("path")));
    add_method(m, GENERATOR, "_validate_chart_data",
               py::cpp_function(&validate_chart_data, py::name("_validate_chart_data"), py::arg("self"),
                                py::arg("chart_type"), py::arg("labels"), py::arg("datasets")));
    add_method(m, GENERATOR, "create_chart",
               py::cpp_function(&create_chart, py::name("create_chart"), py::arg("self"), py::arg("data"),
                                py::arg("chart_type"), py::arg("output_dir"), py::arg("timestamp"), py::arg("prefix")));
    add_method(m, GENERATOR, "translate_chart_labels",
               py::cpp_function(&translate_chart_labels, py::name("translate_chart_labels"), py::arg("self"),
                                py::arg("chart_data")));
    add_method(m, GENERATOR, "get_diagram_data",
               py::cpp_function(&get_diagram_data, py::name("get_diagram_data"), py::arg("self"),
                                py::arg("section_name"), py::arg("content")));
    add_method(m, GENERATOR, "create_diagram",
               py::cpp_function(&create_diagram, py::name("create_diagram"), py::arg("self"), py::arg("data"),
                                py::arg("output_dir"), py::arg("timestamp"), py::arg("prefix")));
    add_method(
        m, GENERATOR, "_extract_swot_data",
        py::cpp_function(&extract_swot_data, py::name("_extract_swot_data"), py::arg("self"), py::arg("content")));
    add_method(m, GENERATOR, "_create_swot_matrix_dot",
               py::cpp_function(&create_swot_matrix_dot, py::name("_create_swot_matrix_dot"), py::arg("self"),
                                py::arg("swot_data")));
    // section_type may be left out and is then "default".
    add_method(m, GENERATOR, "get_sequence_data",
               py::cpp_function(&get_sequence_data, py::name("get_sequence_data"), py::arg("self"),
                                py::arg("section_name"), py::arg("content"), py::arg("section_type") = "default"));
    // diagram_type may be left out and is then "sequence".
    add_method(m, GENERATOR, "create_mermaid_diagram",
               py::cpp_function(&create_mermaid_diagram, py::name("create_mermaid_diagram"), py::arg("self"),
                                py::arg("mermaid_code"), py::arg("output_path"), py::arg("diagram_type") = "sequence"));
}

}  // namespace

PLANCRAFT_BINDING(95, register_visuals);

}  // namespace plancraft::bind
