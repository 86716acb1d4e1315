#include "services/report/plancraft/module/host_section_writer.hpp"

#include "common/errors.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/interop.hpp"
#include "common/py/translator.hpp"
#include "common/py/value.hpp"
#include "services/report/plancraft/content/section_values.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/module/logged_failure.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

using common::py_util::call_python;
using common::py_util::carried_str;
using common::py_util::carried_utf8_of;
using content::HostRef;

namespace {

py::object wr_borrowed(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

std::string wr_text(py::handle o) { return carried_utf8_of(PyUnicode_Check(o.ptr()) ? wr_borrowed(o) : py::str(o)); }

py::tuple wr_args(const std::vector<HostRef> &args) {
    py::tuple t(args.size());
    for (size_t i = 0; i < args.size(); ++i) t[i] = held(args[i]);
    return t;
}

py::dict wr_kwargs(const content::Kwargs &kwargs) {
    py::dict d;
    for (const auto &[name, value] : kwargs) d[py::str(name)] = held(value);
    return d;
}

bool is_section_config_obj(py::handle v) { return py::isinstance(v, package().attr("SectionConfig")); }

std::string render_value(py::handle self, py::handle value) {
    if (is_section_config_obj(value)) return content::json_text(common::py_value::to_value(value.attr("to_dict")()));
    if (PyDict_Check(value.ptr()) || PyList_Check(value.ptr()))
        return content::json_text(common::py_value::to_value(self.attr("_sanitize_for_json")(value)));
    if (value.is_none()) return "";
    return wr_text(value);
}

}  // namespace

std::vector<content::PromptValue> prompt_values(py::handle self, py::handle context) {
    std::vector<content::PromptValue> out;
    for (py::handle pair : wr_borrowed(context).attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
        content::PromptValue entry;
        entry.key = wr_text(kv[0]);
        try {
            entry.text = render_value(self, kv[1]);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception) || common::py_util::is_interrupt(e)) throw;
            entry.failure = common::py_util::str_of(e.value());
        } catch (const common::CancelledError &) {
            throw;
        } catch (const std::exception &e) {
            entry.failure = e.what();
        }
        out.push_back(std::move(entry));
    }
    return out;
}

PyWriterHost::PyWriterHost(py::object self) : self_(hold(std::move(self))) {}

PyWriterHost::~PyWriterHost() = default;

void PyWriterHost::log(LogLevel level, const std::string &line) {
    call_python([&] { held(self_).attr("logger").attr(level_name(level))(carried_str(line)); });
}

void PyWriterHost::print_trace(const std::exception_ptr &error) {
    call_python([&] { plancraft::bind::print_trace(error); });
}

bool PyWriterHost::truthy(const HostRef &v) {
    return call_python([&] { return common::py_util::truthy(held(v)); });
}

bool PyWriterHost::is_none(const HostRef &v) {
    return call_python([&] { return held(v).is_none(); });
}

bool PyWriterHost::is_text(const HostRef &v) {
    return call_python([&] { return PyUnicode_Check(held(v).ptr()) != 0; });
}

bool PyWriterHost::is_map(const HostRef &v) {
    return call_python([&] { return PyDict_Check(held(v).ptr()) != 0; });
}

bool PyWriterHost::is_section_config(const HostRef &v) {
    return call_python([&] { return is_section_config_obj(held(v)); });
}

std::string PyWriterHost::text_of(const HostRef &v) {
    return call_python([&] { return wr_text(held(v)); });
}

std::string PyWriterHost::kind_of(const HostRef &v) {
    return call_python([&] { return common::py_util::type_name(held(v)); });
}

bool PyWriterHost::contains(const HostRef &container, const char *key) {
    return call_python([&] {
        int r = PySequence_Contains(held(container).ptr(), py::str(key).ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    });
}

HostRef PyWriterHost::item(const HostRef &container, const char *key) {
    return call_python([&] { return hold(held(container)[py::str(key)]); });
}

std::optional<HostRef> PyWriterHost::find(const HostRef &map, const char *key) {
    return call_python([&]() -> std::optional<HostRef> {
        py::object absent = common::py_util::import_cached("builtins").attr("object")();
        py::object v = held(map).attr("get")(py::str(key), absent);
        if (v.is(absent)) return std::nullopt;
        return hold(v);
    });
}

HostRef PyWriterHost::attr(const HostRef &obj, const char *name) {
    return call_python([&] { return hold(held(obj).attr(name)); });
}

void PyWriterHost::set_item(const HostRef &map, const char *key, const HostRef &value) {
    call_python([&] {
        if (PyObject_SetItem(held(map).ptr(), py::str(key).ptr(), held(value).ptr()) < 0) throw py::error_already_set();
    });
}

std::vector<HostRef> PyWriterHost::elements(const HostRef &v) {
    return call_python([&] {
        std::vector<HostRef> out;
        for (py::handle e : held(v)) out.push_back(hold(wr_borrowed(e)));
        return out;
    });
}

std::vector<std::pair<std::string, std::string>> PyWriterHost::text_entries(const HostRef &map) {
    return call_python([&] {
        std::vector<std::pair<std::string, std::string>> out;
        for (py::handle pair : held(map).attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
            out.emplace_back(wr_text(kv[0]), wr_text(kv[1]));
        }
        return out;
    });
}

common::Value PyWriterHost::value_of(const HostRef &v) {
    return call_python([&] { return common::py_value::to_value(held(v)); });
}

HostRef PyWriterHost::keyword_context(const HostRef &context) {
    return call_python([&] {
        py::dict safe = common::py_util::import_cached("builtins").attr("dict")(held(context));
        py::str key("template");
        if (safe.contains(key) && is_section_config_obj(safe[key])) safe[key] = safe[key].attr("to_dict")();
        return hold(safe);
    });
}

HostRef PyWriterHost::none() {
    return call_python([&] { return hold(py::none()); });
}

HostRef PyWriterHost::text(const std::string &s) {
    return call_python([&] { return hold(carried_str(s)); });
}

HostRef PyWriterHost::flag(bool b) {
    return call_python([&] { return hold(py::bool_(b)); });
}

HostRef PyWriterHost::integer(int64_t n) {
    return call_python([&] { return hold(py::int_(n)); });
}

HostRef PyWriterHost::from_value(const common::Value &v) {
    return call_python([&] { return hold(common::py_value::to_python(v)); });
}

HostRef PyWriterHost::call(const HostRef &obj, const char *method, const std::vector<HostRef> &args,
                           const content::Kwargs &kwargs) {
    return call_python([&] { return hold(held(obj).attr(method)(*wr_args(args), **wr_kwargs(kwargs))); });
}

HostRef PyWriterHost::await_call(const HostRef &obj, const char *method, const std::vector<HostRef> &args,
                                 const content::Kwargs &kwargs) {
    if (!ctx_) throw common::RuntimeError("the section writer awaits outside a bridged call");
    return call_python([&] {
        HostRef out;
        // A cancelled callee arrives as common::CancelledError, which every guard lets through.
        common::py_util::await_on_loop(
            *ctx_, [&] { return held(obj).attr(method)(*wr_args(args), **wr_kwargs(kwargs)); },
            [&](py::handle r) { out = hold(wr_borrowed(r)); });
        return out;
    });
}

HostRef PyWriterHost::document_processor() {
    // One hold of the GIL from the test to the store: two subsections running
    // at once never both find it None.
    return call_python([&] {
        py::object self = held(self_);
        py::object rag = self.attr("rag");
        if (rag.is_none()) {
            rag = package().attr("DocumentProcessor")();
            self.attr("rag") = rag;
        }
        return hold(rag);
    });
}

std::string PyWriterHost::summarize(const std::string &text) {
    return call_python([&] { return wr_text(package().attr("summarize_content")(carried_str(text))); });
}

}  // namespace plancraft::bind
