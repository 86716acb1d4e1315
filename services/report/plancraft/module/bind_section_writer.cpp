// The doors of the section writer: ZodOvizContentGenerator.get_section_content
// and ._validate_and_improve_content (coroutines whose C++ awaits the
// generator's other coroutines, so they run on the waiting-work executor),
// and the text operations _remove_section_headers, _format_prompt and
// _enforce_formatting.
#include <memory>

#include "common/py/args.hpp"
#include "common/py/async_bridge.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "services/report/plancraft/content/outline_format.hpp"
#include "services/report/plancraft/content/prompt_format.hpp"
#include "services/report/plancraft/content/section_cleanup.hpp"
#include "services/report/plancraft/content/section_writer.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/module/host_section_writer.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

namespace {

using common::py_util::CallContext;
using common::py_util::carried_str;
using common::py_util::carried_utf8_of;
using common::py_util::without_gil;

// Accepts str and its subclasses only. The text is carried UTF-8, so a lone surrogate, which plain
// UTF-8 cannot encode, does not fail the call; carried_str is the way back to a Python str.
std::string wr_text_arg(py::handle obj, const char *param) {
    if (!PyUnicode_Check(obj.ptr())) common::py_util::raise_arg_type(param, "str", obj);
    return carried_utf8_of(obj);
}

py::object get_section_content(py::object self, py::object prompt, py::object context) {
    // The prompt is checked and copied into C++ text first, so a wrong type raises before a host
    // is built or work is scheduled.
    std::string text = wr_text_arg(prompt, "prompt");
    auto host = std::make_shared<PyWriterHost>(std::move(self));
    // The context stays a Python object behind a HostRef, and the C++ side hands it on through the
    // host.
    cache::HostRef ctx = hold(std::move(context));
    return common::py_util::run_async(
        [host, text, ctx](const CallContext &call) {
            // Binding comes first: the writer awaits the generator's other coroutines through this
            // host, and the context for that arrives only with this call.
            host->bind(call);
            return content::get_section_content(*host, text, ctx);
        },
        [](cache::HostRef result) { return held(result); }, common::py_util::waiting_executor());
}

// Takes the same path as get_section_content, but the C++ work yields plain text, so the second
// lambda has to build the Python str. The parameter is content_obj because the name content would
// hide the namespace used in the body.
py::object validate_and_improve_content(py::object self, py::object content_obj, py::object context) {
    std::string text = wr_text_arg(content_obj, "content");
    auto host = std::make_shared<PyWriterHost>(std::move(self));
    cache::HostRef ctx = hold(std::move(context));
    return common::py_util::run_async(
        [host, text, ctx](const CallContext &call) {
            host->bind(call);
            return content::validate_and_improve_content(*host, text, ctx);
        },
        [](std::string result) { return py::object(carried_str(result)); }, common::py_util::waiting_executor());
}

// str() of a name, lone surrogates carried.
std::string wr_name_text(py::handle v) {
    // A str is used as it stands. Any other object goes through str(), which may run its own
    // __str__ and raise.
    return carried_utf8_of(PyUnicode_Check(v.ptr()) ? py::reinterpret_borrow<py::object>(v) : py::object(py::str(v)));
}

// Gathers the section, the subsection and, if there is one, the product name from the context,
// then lets the C++ cleanup work on plain strings. The product name may be missing; the two
// section names may not.
py::str remove_section_headers(py::object self, py::object content_obj, py::object context) {
    std::string text = wr_text_arg(content_obj, "content");
    std::string product;
    py::str info_key("business_info"), name_key("product_name");
    // Both keys are tested before they are read, so a context without business_info, or one
    // without product_name, leaves product empty instead of raising.
    if (context.contains(info_key)) {
        py::object info = context[info_key];
        if (info.contains(name_key)) {
            py::object name = info[name_key];
            // The truth test also keeps None out, which str() would otherwise turn into the text
            // "None" and pass on as a product.
            if (common::py_util::truthy(name)) product = wr_name_text(name);
        }
    }
    // There is no test for the key here or on the next line: with a dict as context, a missing
    // name raises KeyError to the caller.
    std::string section = wr_name_text(context[py::str("current_section")]);
    std::string subsection = wr_name_text(context[py::str("current_subsection")]);
    // All inputs are C++ strings by now, so the GIL can be let go; the Python str is built after
    // it is back.
    std::string result =
        without_gil([&] { return content::remove_section_headers(text, section, subsection, product); });
    return carried_str(result);
}

// Works in two stages. prompt_values reads the context into plain values under the GIL, then
// fill_placeholders puts them into the template without it. Only a failure of the first stage is
// answered with the template itself.
py::object format_prompt(py::object self, py::object tmpl, py::object context) {
    std::string text = wr_text_arg(tmpl, "template");
    std::vector<content::PromptValue> values;
    try {
        values = prompt_values(self, context);
    } catch (py::error_already_set &e) {
        // KeyboardInterrupt and SystemExit are not subclasses of Exception, so they pass through
        // here, as do interrupts; swallowing them would keep a stopped call running.
        if (!e.matches(PyExc_Exception) || common::py_util::is_interrupt(e)) throw;
        // The walk over the context failed: the template goes back untouched,
        // after the keys and their kinds. A context that has no keys at all
        // (None) fails the call.
        py::object logger = self.attr("logger");
        logger.attr("error")(carried_str("프롬프트 포맷팅 실패: " + common::py_util::str_of(e.value())));
        py::list keys(context.attr("keys")());
        logger.attr("error")(carried_str("문제가 된 context 키들: " + common::py_util::str_of(keys)));
        try {
            for (py::handle pair : context.attr("items")()) {
                py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
                // Only the kind of each value is logged, not its content, so this line does not
                // depend on the value's own str(), which may be what failed.
                logger.attr("error")(
                    carried_str("  - " + wr_name_text(kv[0]) + ": " + common::py_util::type_name(kv[1])));
            }
        } catch (py::error_already_set &again) {
            // The walk fails again: the keys above are what can be told.
            if (!again.matches(PyExc_Exception) || common::py_util::is_interrupt(again)) throw;
        }
        // This is the caller's own object, not a new str built from the copied text.
        return tmpl;
    }
    // A value without text gets a warning but stays in the list given to fill_placeholders. The
    // loop must come before the GIL is released, because the logger is a Python object.
    for (const content::PromptValue &v : values)
        if (!v.text) self.attr("logger").attr("warning")(carried_str(content::prompt_value_warning(v)));
    std::string result = without_gil([&] { return content::fill_placeholders(text, values); });
    return carried_str(result);
}

// Both arguments must be str; None for the rules is refused, so a caller without rules has to pass
// an empty str.
py::str enforce_formatting(py::object self, py::object content_obj, py::object rules) {
    std::string text = wr_text_arg(content_obj, "content");
    std::string user_rules = wr_text_arg(rules, "user_global_prompt");
    std::string result = without_gil([&] { return content::enforce_formatting(text, user_rules); });
    return carried_str(result);
}

void register_section_writer(py::module_ &m) {
    const char *cls = "ZodOvizContentGenerator";
    add_method(m, cls, "get_section_content",
               py::cpp_function(&get_section_content, py::name("get_section_content"), py::arg("self"),
                                py::arg("prompt"), py::arg("context")));
    add_method(m, cls, "_validate_and_improve_content",
               py::cpp_function(&validate_and_improve_content, py::name("_validate_and_improve_content"),
                                py::arg("self"), py::arg("content"), py::arg("context")));
    add_method(m, cls, "_remove_section_headers",
               py::cpp_function(&remove_section_headers, py::name("_remove_section_headers"), py::arg("self"),
                                py::arg("content"), py::arg("context")));
    add_method(m, cls, "_format_prompt",
               py::cpp_function(&format_prompt, py::name("_format_prompt"), py::arg("self"), py::arg("template"),
                                py::arg("context")));
    add_method(m, cls, "_enforce_formatting",
               py::cpp_function(&enforce_formatting, py::name("_enforce_formatting"), py::arg("self"),
                                py::arg("content"), py::arg("user_global_prompt")));
}

}  // namespace

PLANCRAFT_BINDING(111, register_section_writer);

}  // namespace plancraft::bind
