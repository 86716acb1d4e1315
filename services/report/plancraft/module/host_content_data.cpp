/*
 * Carries values between the content stages and a Python generator object. A Python result is
 * wrapped by hold_content in a shared holder that the stages pass on without looking inside, and
 * held_content unwraps it when it becomes an argument of a later Python call. Plain steps run
 * through call_python; the two coroutine steps go through await_step, which needs attach to have
 * set a call context first. None and the empty reference stand for each other in both directions.
 */
#include "services/report/plancraft/module/host_content_data.hpp"

#include "common/errors.hpp"
#include "common/py/edge.hpp"
#include "common/py/interop.hpp"
#include "common/py/translator.hpp"
#include "common/py/value.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/module/logged_failure.hpp"

namespace plancraft::bind {

using common::py_util::call_python;

namespace {

struct PyContentHeld final : content::HostValue {
    explicit PyContentHeld(py::object o) : obj(std::move(o)) {}
    // The last reference may be dropped by a stage running without the GIL, so the destructor
    // takes it itself. obj is emptied in the body because the member's own destruction comes after
    // gil has been released, too late for a decref.
    ~PyContentHeld() override {
        py::gil_scoped_acquire gil;
        obj = py::object();
    }
    py::object obj;
};

}  // namespace

content::HostRef hold_content(py::object o) {
    // None is not wrapped, so a stage can test for it by a null check; read and truthy rely on
    // this to answer without Python.
    if (o.is_none()) return nullptr;
    return std::make_shared<PyContentHeld>(std::move(o));
}

py::object held_content(const content::HostRef &ref) {
    // The cast gives null both for an empty reference and for a HostValue of another type, and
    // either one reaches Python as None.
    auto *h = dynamic_cast<const PyContentHeld *>(ref.get());
    return h ? h->obj : py::none();
}

common::Value content_record(py::handle obj) {
    common::py_value::ToValueOptions options;
    options.exact_integers = true;
    options.carry_surrogates = true;
    return common::py_value::to_value(obj, options);
}

py::object content_python(const common::Value &value) { return common::py_value::to_python_keeping_surrogates(value); }

PyChartTableHost::~PyChartTableHost() {
    py::gil_scoped_acquire gil;
    self_ = py::object();
}

void PyChartTableHost::log(LogLevel level, const std::string &line) {
    call_python([&] { self_.attr("logger").attr(level_name(level))(surrogate_str(line)); });
}

void PyChartTableHost::print_trace(const std::exception_ptr &error) {
    call_python([&] { plancraft::bind::print_trace(error); });
}

content::HostRef PyChartTableHost::text(const std::string &utf8) {
    return call_python([&] { return hold_content(surrogate_str(utf8)); });
}

content::HostRef PyChartTableHost::record(const common::Value &value) {
    return call_python([&] { return hold_content(content_python(value)); });
}

common::Value PyChartTableHost::read(const content::HostRef &value) {
    if (!value) return nullptr;
    return call_python([&] { return content_record(held_content(value)); });
}

bool PyChartTableHost::truthy(const content::HostRef &value) {
    if (!value) return false;
    return call_python([&] { return common::py_util::truthy(held_content(value)); });
}

content::HostRef PyChartTableHost::await_step(const std::function<py::object()> &make_awaitable) {
    // Checked before make_awaitable runs, so no coroutine is created that has no loop to await it.
    if (!ctx_) throw common::RuntimeError("a coroutine step needs the loop of a bridged call");
    content::HostRef out;
    common::py_util::await_host(*ctx_, make_awaitable, [&](py::handle result) {
        // The result handle is only borrowed; taking a reference of its own lets the value outlive
        // this callback.
        out = hold_content(py::reinterpret_borrow<py::object>(result));
    });
    return out;
}

content::HostRef PyChartTableHost::call_ai_api(const content::HostRef &prompt, const content::HostRef &json_schema) {
    return await_step([&] {
        // An empty json_schema reference arrives as None, so the keyword is passed either way.
        return self_.attr("call_ai_api")(py::arg("prompt") = held_content(prompt), py::arg("require_json") = true,
                                         py::arg("json_schema") = held_content(json_schema));
    });
}

content::HostRef PyChartTableHost::get_table_data(const content::HostRef &section_name,
                                                  const content::HostRef &content) {
    return await_step([&] { return self_.attr("get_table_data")(held_content(section_name), held_content(content)); });
}

content::HostRef PyChartTableHost::build_schema_prompt(const content::HostRef &table_schema,
                                                       const content::HostRef &content) {
    return call_python([&] {
        return hold_content(self_.attr("_build_schema_prompt")(held_content(table_schema), held_content(content)));
    });
}

content::HostRef PyChartTableHost::build_json_schema(const content::HostRef &table_schema) {
    return call_python(
        [&] { return hold_content(self_.attr("_build_json_schema_from_table_schema")(held_content(table_schema))); });
}

content::HostRef PyChartTableHost::validate_table(const content::HostRef &answer,
                                                  const content::HostRef &table_schema) {
    return call_python([&] {
        return hold_content(
            self_.attr("_validate_table_against_schema")(held_content(answer), held_content(table_schema)));
    });
}

content::HostRef PyChartTableHost::convert_nested(const content::HostRef &answer) {
    return call_python([&] { return hold_content(self_.attr("_convert_nested_to_table")(held_content(answer))); });
}

}  // namespace plancraft::bind
