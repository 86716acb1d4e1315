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

py::tuple as_args(const std::vector<HostRef> &args) {
    py::tuple t(args.size());
    for (size_t i = 0; i < args.size(); ++i) t[i] = held(args[i]);
    return t;
}

py::dict as_dict(const content::Entries &entries, py::dict into) {
    for (const auto &[key, value] : entries) into[carried_str(key)] = held(value);
    return into;
}

}  // namespace

py::object section_error_result_type() {
    static py::object *type = nullptr;
    return common::py_util::made_once_under_gil(type, [] {
        py::dict body;
        body["__module__"] = "services.report.plancraft";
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

bool PySectionHost::truthy(const HostRef &v) {
    return call_python([&] { return common::py_util::truthy(held(v)); });
}

bool PySectionHost::is_text(const HostRef &v) {
    return call_python([&] { return PyUnicode_Check(held(v).ptr()) != 0; });
}

bool PySectionHost::is_map(const HostRef &v) {
    return call_python([&] { return PyDict_Check(held(v).ptr()) != 0; });
}

std::string PySectionHost::text_of(const HostRef &v) {
    return call_python([&] {
        py::object o = held(v);
        return carried_utf8_of(PyUnicode_Check(o.ptr()) ? o : py::str(o));
    });
}

std::string PySectionHost::kind_of(const HostRef &v) {
    return call_python([&] { return common::py_util::type_name(held(v)); });
}

bool PySectionHost::contains(const HostRef &container, const char *key) {
    return call_python([&] {
        int r = PySequence_Contains(held(container).ptr(), py::str(key).ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    });
}

HostRef PySectionHost::item(const HostRef &container, const char *key) {
    return call_python([&] { return hold(held(container)[py::str(key)]); });
}

HostRef PySectionHost::get(const HostRef &map, const char *key) {
    return call_python([&] { return hold(held(map).attr("get")(py::str(key))); });
}

HostRef PySectionHost::head(const HostRef &v, size_t n) {
    return call_python([&] {
        PyObject *s = PySequence_GetSlice(held(v).ptr(), 0, static_cast<Py_ssize_t>(n));
        if (!s) throw py::error_already_set();
        return hold(py::reinterpret_steal<py::object>(s));
    });
}

common::Value PySectionHost::value_of(const HostRef &v) {
    return call_python([&] { return common::py_value::to_value(held(v)); });
}

void PySectionHost::set_item(const HostRef &map, const char *key, const HostRef &value) {
    call_python([&] {
        if (PyObject_SetItem(held(map).ptr(), py::str(key).ptr(), held(value).ptr()) < 0) throw py::error_already_set();
    });
}

HostRef PySectionHost::none() {
    return call_python([&] { return hold(py::none()); });
}

HostRef PySectionHost::text(const std::string &s) {
    return call_python([&] { return hold(carried_str(s)); });
}

HostRef PySectionHost::integer(std::optional<int64_t> n) {
    return call_python([&] { return hold(n ? py::object(py::int_(*n)) : py::object(py::none())); });
}

HostRef PySectionHost::flag(bool b) {
    return call_python([&] { return hold(py::bool_(b)); });
}

HostRef PySectionHost::empty_list() {
    return call_python([&] { return hold(py::list()); });
}

HostRef PySectionHost::record(const content::Entries &entries) {
    return call_python([&] { return hold(as_dict(entries, py::dict())); });
}

HostRef PySectionHost::copy_map(const HostRef &map) {
    return call_python([&] { return hold(common::py_util::import_cached("builtins").attr("dict")(held(map))); });
}

HostRef PySectionHost::error_record(const content::Entries &entries) {
    return call_python([&] {
        py::object out = section_error_result_type()();
        for (const auto &[key, value] : entries) out[carried_str(key)] = held(value);
        return hold(out);
    });
}

HostRef PySectionHost::await_made(const std::function<py::object()> &make) {
    if (!ctx_) throw common::RuntimeError("subsection processing awaits outside a bridged call");
    HostRef out;
    // A cancelled callee arrives as common::CancelledError, which every guard lets through.
    common::py_util::await_on_loop(*ctx_, make, [&](py::handle r) { out = hold(borrowed(r)); });
    return out;
}

HostRef PySectionHost::await_method(const char *name, const std::vector<HostRef> &args) {
    return call_python([&] { return await_made([&] { return held(self_).attr(name)(*as_args(args)); }); });
}

HostRef PySectionHost::call_method(const char *name, const std::vector<HostRef> &args) {
    return call_python([&] { return hold(held(self_).attr(name)(*as_args(args))); });
}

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
            flow_type = type;
        } else {
            prompt = t;
        }
        if (!PyUnicode_Check(prompt.ptr())) prompt = prompt.is_none() ? py::str("") : py::str(prompt);
        f.prompt = carried_utf8_of(prompt);
        f.section_type = hold(type);
        if (PyUnicode_Check(type.ptr())) f.section_type_text = carried_utf8_of(type);
        f.flow_log_type = carried_utf8_of(PyUnicode_Check(flow_type.ptr()) ? flow_type : py::str(flow_type));
        return f;
    });
}

std::optional<HostRef> PySectionHost::table_schema(const HostRef &tmpl) {
    return call_python([&]() -> std::optional<HostRef> {
        py::object t = held(tmpl);
        if (!py::isinstance(t, package().attr("SectionConfig"))) return std::nullopt;
        py::object schema = t.attr("table_schema");
        if (!common::py_util::truthy(schema)) return std::nullopt;
        return hold(schema);
    });
}

HostRef PySectionHost::context_view(const HostRef &context, const content::Entries &own) {
    return call_python([&] {
        py::dict view = common::py_util::import_cached("builtins").attr("dict")(held(context));
        return hold(as_dict(own, view));
    });
}

std::string PySectionHost::cache_folder(const HostRef &cache_paths) {
    return call_python([&] {
        py::object folder =
            common::py_util::import_cached("os").attr("fspath")(held(cache_paths)[py::str("cache_dir")]);
        if (PyBytes_Check(folder.ptr())) return folder.cast<std::string>();
        return path_bytes(folder);
    });
}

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
        py::tuple call_args = as_args(args);
        // The callable runs on the loop's thread, as a coroutine of the loop would call it.
        HostRef answer = await_made([&] {
            return common::py_util::make_immediate([cb, call_args]() -> py::object { return cb(*call_args); });
        });
        if (coroutine) await_made([&] { return held(answer); });
    });
}

}  // namespace plancraft::bind
