// The chart and table requests of ZodOvizContentGenerator and their steps:
// get_chart_data, get_table_data and get_table_data_with_schema (coroutines
// whose stage runs on the waiting-work executor and awaits the gateway on the
// caller's loop), and the synchronous steps _build_json_schema_from_table_schema,
// _build_schema_prompt, _validate_table_against_schema and
// _convert_nested_to_table. The stages live in content/; each door checks its
// text arguments, reads its values, releases the GIL and calls.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/py/args.hpp"
#include "common/py/async_bridge.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "services/report/plancraft/content/chart_data.hpp"
#include "services/report/plancraft/content/table_repair.hpp"
#include "services/report/plancraft/content/table_request.hpp"
#include "services/report/plancraft/content/table_schema.hpp"
#include "services/report/plancraft/module/host_content_data.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/module/logged_failure.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

namespace {

using common::py_util::without_gil;
// Puts chart and table generation on a Python class, in two styles. The request methods pack their
// arguments into a shared Request and hand a stage to run_async, which gives back the awaitable.
// The underscore steps finish within the call: they read Python values into common::Value with the
// GIL held, release it for the C++ work, then convert the answer back. When a value cannot be
// read, read_value lets the step give its own fallback answer instead of raising.
constexpr const char *CLS = "ZodOvizContentGenerator";

// A text argument: str (or a subclass) only, bytes and None refused before
// anything runs; its text as the stages carry it.
content::TextArg text_arg(const py::object &value, const char *param) {
    // The check comes before any conversion, so a wrong type is reported under the parameter's own
    // name.
    if (!PyUnicode_Check(value.ptr())) common::py_util::raise_arg_type(param, "str", value);
    // Keeps two forms of the same argument, the held Python object and its text;
    // build_schema_prompt below uses the text alone.
    return {hold_content(value), surrogate_text(value)};
}

// What a request's coroutine holds: the adapter and its arguments, all made
// here with the GIL and dropped by the bridge with it.
struct Request {
    std::shared_ptr<PyChartTableHost> host;
    content::TextArg section_name, content;
    // Made from None for the two requests that take no schema.
    content::HostRef table_schema;
};

// Common start of the three request methods. Arguments are checked and held here, before
// run_async, so a wrong type raises at the call itself and not when the result is awaited. Stage
// is a small callable that picks the content function to run on the Request.
template <class Stage>
py::object request(py::object self, py::object section_name, py::object content, py::object table_schema, Stage stage) {
    // The lambda below outlives this function, so the Request is shared: it lives until the last
    // copy of the lambda is gone.
    auto req = std::make_shared<Request>();
    req->section_name = text_arg(section_name, "section_name");
    req->content = text_arg(content, "content");
    req->table_schema = hold_content(std::move(table_schema));
    // self is moved away here, so nothing after this line may use it.
    req->host = std::make_shared<PyChartTableHost>(std::move(self));
    // The first callable runs the stage on the executor; the second turns its HostRef into the
    // Python object that the caller receives.
    return common::py_util::run_async(
        [req, stage](const common::py_util::CallContext &ctx) {
            // The host must have this call's context before the stage starts to use it.
            req->host->attach(ctx);
            return stage(*req);
        },
        [](const content::HostRef &result) { return held_content(result); }, common::py_util::waiting_executor());
}

py::object get_chart_data(py::object self, py::object section_name, py::object content) {
    // None fills the table_schema slot, which this stage does not read.
    return request(std::move(self), std::move(section_name), std::move(content), py::none(),
                   [](Request &r) { return content::get_chart_data(*r.host, r.section_name, r.content); });
}

py::object get_table_data(py::object self, py::object section_name, py::object content) {
    return request(std::move(self), std::move(section_name), std::move(content), py::none(),
                   [](Request &r) { return content::get_table_data(*r.host, r.section_name, r.content); });
}

py::object get_table_data_with_schema(py::object self, py::object section_name, py::object content,
                                      py::object table_schema) {
    // An omitted schema arrives as None, the registered default, and is passed on for the stage to
    // deal with.
    return request(std::move(self), std::move(section_name), std::move(content), std::move(table_schema),
                   [](Request &r) {
                       return content::get_table_data_with_schema(*r.host, r.section_name, r.content, r.table_schema);
                   });
}

// A value read for a synchronous step; a value that cannot be read (one JSON
// cannot hold, one nested past the limit) goes to `failed` with its Python
// error, as a failure inside the step would.
template <class Failed>
std::optional<common::Value> read_value(py::handle value, Failed &&failed) {
    try {
        // translated wraps the read so that its failures arrive as the one exception type caught
        // below.
        return translated([&] { return content_record(value); });
    } catch (py::error_already_set &e) {
        // Errors that is_ordinary turns down go on to the caller, so they are neither logged nor
        // replaced by a fallback.
        if (!is_ordinary(e)) throw;
        failed(e);
        // An empty optional means only that the read failed; a value that was read, whatever it
        // holds, comes back filled.
        return std::nullopt;
    }
}

// An unreadable schema is logged and answered with the general table_answer_schema(false), so the
// caller still gets a schema to work with.
py::object build_json_schema_from_table_schema(py::object self, py::object table_schema) {
    PyChartTableHost host(self);
    auto schema = read_value(
        table_schema, [&](py::error_already_set &e) { log_failure(self, Failure("JSON 스키마 생성 실패: "), e); });
    if (!schema) return content_python(content::table_answer_schema(false));
    // The schema is C++ data by now, so the build runs without the GIL; the conversion to Python
    // needs the GIL and stays outside the lambda.
    common::Value built = without_gil([&] { return content::build_json_schema_from_table_schema(*schema, host); });
    return content_python(built);
}

// content is checked before the schema is read, so a content that is not a str raises even when
// the schema is unreadable too. An unreadable schema is logged, and the prompt is then made from
// the content text alone.
py::object build_schema_prompt(py::object self, py::object table_schema, py::object content) {
    content::TextArg text = text_arg(content, "content");
    PyChartTableHost host(self);
    auto schema = read_value(
        table_schema, [&](py::error_already_set &e) { log_failure(self, Failure("스키마 프롬프트 생성 실패: "), e); });
    std::string prompt = without_gil([&] {
        return schema ? content::build_schema_prompt(*schema, text.text, host)
                      : content::schema_prompt_fallback(text.text);
    });
    // The text was taken with surrogate_text, so the prompt goes back through the matching
    // surrogate_str and not a plain py::str.
    return surrogate_str(prompt);
}

// Reports an unreadable argument inside the verdict: the text of the Python error goes into
// failed_check, and nothing is logged here.
py::object validate_table_against_schema(py::object, py::object table_data, py::object table_schema) {
    std::string failure;
    auto note = [&](py::error_already_set &e) { failure = common::py_util::str_of(e.value()); };
    auto table = read_value(table_data, note);
    std::optional<common::Value> schema;
    // The schema is read only once the table has been, so failure holds the message of the first
    // value that failed and is not overwritten.
    if (table) schema = read_value(table_schema, note);
    if (!table || !schema) return content_python(content::failed_check(failure));
    common::Value verdict = without_gil([&] { return content::validate_table_against_schema(*table, *schema); });
    return content_python(verdict);
}

// None has two sources: input that could not be read, which is logged here, and a conversion that
// yields no table.
py::object convert_nested_to_table(py::object self, py::object nested_data) {
    PyChartTableHost host(self);
    auto answer = read_value(
        nested_data, [&](py::error_already_set &e) { log_failure(self, Failure("중첩 구조 변환 실패: ", true), e); });
    if (!answer) return py::none();
    auto table = without_gil([&] { return content::convert_nested_to_table(*answer, host); });
    return table ? content_python(*table) : py::object(py::none());
}

// These are free functions, so self is declared as an ordinary first argument. py::name repeats
// the attribute name so that the function reports the same name in Python.
void register_content_data(py::module_ &m) {
    add_method(m, CLS, "get_chart_data",
               py::cpp_function(&get_chart_data, py::name("get_chart_data"), py::arg("self"), py::arg("section_name"),
                                py::arg("content")));
    add_method(m, CLS, "_build_json_schema_from_table_schema",
               py::cpp_function(&build_json_schema_from_table_schema, py::name("_build_json_schema_from_table_schema"),
                                py::arg("self"), py::arg("table_schema")));
    add_method(m, CLS, "_build_schema_prompt",
               py::cpp_function(&build_schema_prompt, py::name("_build_schema_prompt"), py::arg("self"),
                                py::arg("table_schema"), py::arg("content")));
    add_method(m, CLS, "_validate_table_against_schema",
               py::cpp_function(&validate_table_against_schema, py::name("_validate_table_against_schema"),
                                py::arg("self"), py::arg("table_data"), py::arg("table_schema")));
    add_method(m, CLS, "_convert_nested_to_table",
               py::cpp_function(&convert_nested_to_table, py::name("_convert_nested_to_table"), py::arg("self"),
                                py::arg("nested_data")));
    add_method(m, CLS, "get_table_data",
               py::cpp_function(&get_table_data, py::name("get_table_data"), py::arg("self"), py::arg("section_name"),
                                py::arg("content")));
    // The None default makes table_schema the one optional argument among these methods.
    add_method(m, CLS, "get_table_data_with_schema",
               py::cpp_function(&get_table_data_with_schema, py::name("get_table_data_with_schema"), py::arg("self"),
                                py::arg("section_name"), py::arg("content"), py::arg("table_schema") = py::none()));
}

}  // namespace

PLANCRAFT_BINDING(88, register_content_data);

}  // namespace plancraft::bind
