/*
 * Carries each step of subsection processing over to the Python generator and brings the result
 * back as a HostRef. Coroutine methods go through await_call and await_made, which run on the loop
 * of the context given to bind(), so bind() has to come before the first of them and before
 * call_progress. Methods that answer directly go through call and need no loop. Templates,
 * contexts and settings are read here by Python's own rules, so the C++ steps see plain fields and
 * text.
 */
#include "services/report/plancraft/module/host_section.hpp"

#include "common/errors.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/interop.hpp"
#include "common/py/made_once.hpp"
#include "common/py/translator.hpp"
#include "common/py/value.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/module/logged_failure.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

using common::py_util::call_python;
using common::py_util::carried_str;
using common::py_util::carried_utf8_of;
using content::HostRef;

namespace {

py::object borrowed(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// A py::dict passed by value still refers to the same Python dict, so the entries land in the
// caller's object. An entry whose key is already present replaces the old value, which
// context_view relies on.
py::dict as_dict(const Entries &entries, py::dict into) {
    for (const auto &[key, value] : entries) into[carried_str(key)] = held(value);
    return into;
}

}  // namespace

// Builds the class by calling type(name, (dict,), body), the same as a class statement would. One
// shared class is needed for type tests on its instances to agree. The static is a bare pointer,
// so no destructor touches Python at process exit.
py::object section_error_result_type() {
    static py::object *type = nullptr;
    return common::py_util::made_once_under_gil(type, [] {
        py::dict body;
        body["__module__"] = "services.report.plancraft";
        // Empty slots leave instances without a __dict__, so an error result carries its dict
        // items and nothing else.
        body["__slots__"] = py::tuple();
        body["__doc__"] = "The result of a subsection whose processing failed: kept out of the cache.";
        return borrowed(reinterpret_cast<PyObject *>(&PyType_Type))(
            "_SectionErrorResult", py::make_tuple(borrowed(reinterpret_cast<PyObject *>(&PyDict_Type))), body);
    });
}

PySectionHost::PySectionHost(py::object self) : self_(hold(std::move(self))) {}

PySectionHost::~PySectionHost() = default;

void PySectionHost::log(LogLevel level, const std::string &line) {
    call_python([&] { held(self_).attr("logger").attr(level_name(level))(carried_str(line)); });
}

void PySectionHost::print_trace(const std::exception_ptr &error) {
    call_python([&] { plancraft::bind::print_trace(error); });
}

// The record reads like any dict but can be told apart by its type. With no entries it is an empty
// record, which Python counts as false.
HostRef PySectionHost::error_record(const Entries &entries) {
    return call_python([&] {
        py::object out = section_error_result_type()();
        for (const auto &[key, value] : entries) out[carried_str(key)] = held(value);
        return hold(out);
    });
}

// The context is kept as a pointer by bind(), so it must outlive the awaits made here. The result
// arrives as a bare handle in the callback, and borrowed() takes a reference of its own before it
// is stored in out.
HostRef PySectionHost::await_made(const std::function<py::object()> &make) {
    if (!ctx_) throw common::RuntimeError("subsection processing awaits outside a bridged call");
    HostRef out;
    // A cancelled callee arrives as common::CancelledError, which every guard lets through.
    common::py_util::await_on_loop(*ctx_, make, [&](py::handle r) { out = hold(borrowed(r)); });
    return out;
}

// The method call itself sits inside make, so an error raised while creating the coroutine takes
// the same way out as one raised while running it. For example, await_call("get_chart_data",
// {section, content}) stands for await self.get_chart_data(section, content).
HostRef PySectionHost::await_call(const char *name, const std::vector<HostRef> &args) {
    return call_python([&] { return await_made([&] { return held(self_).attr(name)(*call_args(args)); }); });
}

// Only for methods that return their result directly: a coroutine function called this way would
// hand back a coroutine that has not run.
HostRef PySectionHost::call(const char *name, const std::vector<HostRef> &args) {
    return call_python([&] { return hold(held(self_).attr(name)(*call_args(args))); });
}

HostRef PySectionHost::process_section_template(const HostRef &tmpl, const HostRef &context,
                                                const HostRef &cache_paths) {
    return await_call("process_section_template", {tmpl, context, cache_paths});
}

HostRef PySectionHost::get_section_content(const std::string &prompt, const HostRef &context) {
    return await_call("get_section_content", {text(prompt), context});
}

HostRef PySectionHost::analyze_target_market(const HostRef &business_info) {
    return await_call("analyze_target_market", {business_info});
}

HostRef PySectionHost::extract_swot_data(const HostRef &content) { return await_call("_extract_swot_data", {content}); }

HostRef PySectionHost::create_swot_matrix_dot(const HostRef &swot) { return call("_create_swot_matrix_dot", {swot}); }

HostRef PySectionHost::get_chart_data(const HostRef &section, const HostRef &content) {
    return await_call("get_chart_data", {section, content});
}

HostRef PySectionHost::get_diagram_data(const HostRef &section, const HostRef &content) {
    return await_call("get_diagram_data", {section, content});
}

HostRef PySectionHost::get_table_data_with_schema(const HostRef &section, const HostRef &content,
                                                  const HostRef &table_schema) {
    return await_call("get_table_data_with_schema", {section, content, table_schema});
}

HostRef PySectionHost::get_sequence_data(const HostRef &section, const HostRef &content, const HostRef &section_type) {
    return await_call("get_sequence_data", {section, content, section_type});
}

HostRef PySectionHost::translate_chart_labels(const HostRef &chart) { return call("translate_chart_labels", {chart}); }

// Accepts three shapes: a SectionConfig, a dict, or any other value, which becomes the prompt
// itself. For example, {"prompt": None} gives an empty prompt, no requirements and the type
// "default", while 42 gives the prompt "42".
content::TemplateFields PySectionHost::read_template(const HostRef &tmpl) {
    return call_python([&] {
        using common::py_util::truthy;
        content::TemplateFields f;
        py::object t = held(tmpl);
        py::object prompt = py::str(""), type = py::str("default"), flow_type = py::str("default");
        if (py::isinstance(t, package().attr("SectionConfig"))) {
            f.is_section_config = true;
            prompt = t.attr("prompt");
            f.requires_competitor_analysis = truthy(t.attr("requires_competitor_analysis"));
            f.requires_chart = truthy(t.attr("requires_chart"));
            f.requires_table = truthy(t.attr("requires_table"));
            f.requires_diagram = truthy(t.attr("requires_diagram"));
            f.requires_flow = truthy(t.attr("requires_flow"));
            type = t.attr("section_type");
            // An empty or None type leaves "default" for the log, while section_type still holds
            // the raw value.
            if (truthy(type)) flow_type = type;
        } else if (PyDict_Check(t.ptr())) {
            py::object no = py::bool_(false);
            prompt = t.attr("get")("prompt", "");
            f.requires_competitor_analysis = truthy(t.attr("get")("requires_competitor_analysis", no));
            f.requires_chart = truthy(t.attr("get")("requires_chart", no));
            f.requires_table = truthy(t.attr("get")("requires_table", no));
            f.requires_diagram = truthy(t.attr("get")("requires_diagram", no));
            f.requires_flow = truthy(t.attr("get")("requires_flow", no));
            type = t.attr("get")("section_type", "default");
            // Here the default covers a missing key alone: a stored None stays None and is logged
            // as "None".
            flow_type = type;
        } else {
            prompt = t;
        }
        // None becomes empty text, since str() would put the word "None" into the prompt.
        if (!PyUnicode_Check(prompt.ptr())) prompt = prompt.is_none() ? py::str("") : py::str(prompt);
        f.prompt = carried_utf8_of(prompt);
        f.section_type = hold(type);
        if (PyUnicode_Check(type.ptr())) f.section_type_text = carried_utf8_of(type);
        f.flow_log_type = carried_utf8_of(PyUnicode_Check(flow_type.ptr()) ? flow_type : py::str(flow_type));
        return f;
    });
}

// A plain dict template gets no schema even if it has such a key, and an empty schema counts as
// none.
std::optional<HostRef> PySectionHost::table_schema(const HostRef &tmpl) {
    return call_python([&]() -> std::optional<HostRef> {
        py::object t = held(tmpl);
        if (!py::isinstance(t, package().attr("SectionConfig"))) return std::nullopt;
        py::object schema = t.attr("table_schema");
        if (!common::py_util::truthy(schema)) return std::nullopt;
        return hold(schema);
    });
}

// The copy is shallow: the caller's context keeps its keys, but nested values are shared. With
// context {"a": 1, "b": 2} and own {"b": 3} the view is {"a": 1, "b": 3}.
HostRef PySectionHost::context_view(const HostRef &context, const Entries &own) {
    return call_python([&] {
        py::dict view = common::py_util::import_cached("builtins").attr("dict")(held(context));
        return hold(as_dict(own, view));
    });
}

std::string PySectionHost::cache_folder(const HostRef &cache_paths) {
    return call_python([&] {
        py::object folder =
            common::py_util::import_cached("os").attr("fspath")(held(cache_paths)[py::str("cache_dir")]);
        // os.fspath may return str or bytes. Bytes are already in the file system's form and are
        // taken as they are; only str needs encoding.
        if (PyBytes_Check(folder.ptr())) return folder.cast<std::string>();
        return path_bytes(folder);
    });
}

// The config is loaded at each call, and text comes back in its own case. "openai" stands in for a
// missing key only: a stored None goes on to the lower lookup and raises.
std::string PySectionHost::llm_provider() {
    return call_python([&] {
        py::object provider = package().attr("load_config")().attr("get")("USE_LLM", "openai");
        if (PyUnicode_Check(provider.ptr())) return carried_utf8_of(provider);
        // What Python's provider.lower() does with a value that is not text:
        // fails where it has no lower(), never equals "ollama" where it has.
        (void)provider.attr("lower");
        return std::string();
    });
}

void PySectionHost::call_progress(const HostRef &callback, const std::vector<HostRef> &args) {
    call_python([&] {
        py::object cb = held(callback);
        bool coroutine = common::py_util::import_cached("inspect").attr("iscoroutinefunction")(cb).cast<bool>();
        py::tuple positional = call_args(args);
        // The callable runs on the loop's thread, as a coroutine of the loop would call it.
        HostRef answer = await_made([&] {
            // Captured by value, because this inner callable can still run after the lambda that
            // made it has returned.
            return common::py_util::make_immediate([cb, positional]() -> py::object { return cb(*positional); });
        });
        // Calling a coroutine function only creates the coroutine, so the first await yields that
        // object and this second one runs its body.
        if (coroutine) await_made([&] { return held(answer); });
    });
}

}  // namespace plancraft::bind
