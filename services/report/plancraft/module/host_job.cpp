#include "services/report/plancraft/module/host_job.hpp"

#include "common/errors.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/interop.hpp"
#include "common/py/stdout.hpp"
#include "common/py/translator.hpp"
#include "common/py/value.hpp"
#include "services/report/plancraft/module/host_output.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/module/host_section.hpp"
#include "services/report/plancraft/module/logged_failure.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

using common::py_util::call_python;
using common::py_util::carried_str;
using common::py_util::carried_utf8_of;
using common::py_util::import_cached;
using pipeline::HostRef;

namespace {

py::object job_borrowed(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

py::tuple job_call_args(const std::vector<HostRef> &args) {
    py::tuple t(args.size());
    for (size_t i = 0; i < args.size(); ++i) t[i] = held(args[i]);
    return t;
}

}  // namespace

PyJobHost::PyJobHost(py::object self) : self_(hold(std::move(self))) {}

PyJobHost::~PyJobHost() = default;

void PyJobHost::log(LogLevel level, const std::string &line) {
    call_python([&] { held(self_).attr("logger").attr(level_name(level))(carried_str(line)); });
}

void PyJobHost::print(const std::string &line) {
    call_python([&] { common::py_util::print_line(carried_str(line)); });
}

void PyJobHost::print_trace(const std::exception_ptr &error) {
    call_python([&] { plancraft::bind::print_trace(error); });
}

bool PyJobHost::is_cancellation(const std::exception_ptr &error) {
    return call_python([&] {
        try {
            common::py_util::raise_original(error);
        } catch (py::error_already_set &e) {
            return e.matches(import_cached("asyncio").attr("CancelledError"));
        }
    });
}

bool PyJobHost::truthy(const HostRef &v) {
    return call_python([&] { return common::py_util::truthy(held(v)); });
}

bool PyJobHost::is_none(const HostRef &v) {
    return call_python([&] { return held(v).is_none(); });
}

bool PyJobHost::is_map(const HostRef &v) {
    return call_python([&] { return PyDict_Check(held(v).ptr()) != 0; });
}

bool PyJobHost::is_text(const HostRef &v) {
    return call_python([&] { return PyUnicode_Check(held(v).ptr()) != 0; });
}

bool PyJobHost::is_list(const HostRef &v) {
    return call_python([&] { return PyList_Check(held(v).ptr()) != 0; });
}

std::string PyJobHost::text_of(const HostRef &v) {
    return call_python([&] {
        py::object o = held(v);
        if (!PyUnicode_Check(o.ptr()) && py::hasattr(o, "__fspath__")) o = import_cached("os").attr("fspath")(o);
        return carried_utf8_of(PyUnicode_Check(o.ptr()) ? o : py::str(o));
    });
}

HostRef PyJobHost::text(const std::string &s) {
    return call_python([&] { return hold(carried_str(s)); });
}

HostRef PyJobHost::integer(int64_t n) {
    return call_python([&] { return hold(py::int_(n)); });
}

HostRef PyJobHost::flag(bool b) {
    return call_python([&] { return hold(py::bool_(b)); });
}

HostRef PyJobHost::real(double x) {
    return call_python([&] { return hold(py::float_(x)); });
}

HostRef PyJobHost::none() {
    return call_python([&] { return hold(py::none()); });
}

HostRef PyJobHost::new_map() {
    return call_python([&] { return hold(py::dict()); });
}

HostRef PyJobHost::get(const HostRef &map, const char *key) {
    return call_python([&] { return hold(held(map).attr("get")(carried_str(key))); });
}

bool PyJobHost::contains(const HostRef &map, const char *key) {
    return call_python([&] {
        int r = PySequence_Contains(held(map).ptr(), carried_str(key).ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    });
}

size_t PyJobHost::length(const HostRef &v) {
    return call_python([&] { return py::len(held(v)); });
}

std::vector<std::pair<HostRef, HostRef>> PyJobHost::items(const HostRef &map) {
    return call_python([&] {
        std::vector<std::pair<HostRef, HostRef>> out;
        for (auto item : held(map).attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            out.emplace_back(hold(pair[0]), hold(pair[1]));
        }
        return out;
    });
}

std::vector<HostRef> PyJobHost::elements(const HostRef &list) {
    return call_python([&] {
        std::vector<HostRef> out;
        for (auto item : held(list)) out.push_back(hold(job_borrowed(item)));
        return out;
    });
}

HostRef PyJobHost::new_list(const std::vector<HostRef> &items) {
    return call_python([&] {
        py::list out;
        for (const auto &i : items) out.append(held(i));
        return hold(out);
    });
}

void PyJobHost::set_item(const HostRef &map, const HostRef &key, const HostRef &value) {
    call_python([&] {
        if (PyObject_SetItem(held(map).ptr(), held(key).ptr(), held(value).ptr()) < 0) throw py::error_already_set();
    });
}

bool PyJobHost::is_failure_result(const HostRef &v) {
    return call_python([&] { return py::isinstance(held(v), section_error_result_type()); });
}

common::Value PyJobHost::value_of(const HostRef &v) {
    return call_python([&] { return common::py_value::to_value(held(v)); });
}

HostRef PyJobHost::attr(const char *name) {
    return call_python([&] { return hold(held(self_).attr(name)); });
}

HostRef PyJobHost::attr_or_none(const char *name) {
    return call_python([&] { return hold(py::getattr(held(self_), name, py::none())); });
}

void PyJobHost::set_attr(const char *name, const HostRef &value) {
    call_python([&] { held(self_).attr(name) = held(value); });
}

HostRef PyJobHost::call_method(const char *name, const std::vector<HostRef> &args) {
    return call_python([&] { return hold(held(self_).attr(name)(*job_call_args(args))); });
}

void PyJobHost::create_document(const HostRef &sections, const HostRef &business_info, const HostRef &cache_paths) {
    create_document_on(self_, sections, business_info, cache_paths);
}

HostRef PyJobHost::save(const HostRef &output_path) { return save_on(self_, output_path); }

HostRef PyJobHost::call_on(const HostRef &obj, const char *name, const std::vector<HostRef> &args) {
    return call_python([&] { return hold(held(obj).attr(name)(*job_call_args(args))); });
}

HostRef PyJobHost::await_made(const std::function<py::object()> &make) {
    if (!ctx_) throw common::RuntimeError("the report job awaits outside a bridged call");
    HostRef out;
    // A cancelled job arrives here as common::CancelledError.
    common::py_util::await_on_loop(*ctx_, make, [&](py::handle r) { out = hold(job_borrowed(r)); });
    return out;
}

HostRef PyJobHost::await_method(const char *name, const std::vector<HostRef> &args) {
    return call_python([&] { return await_made([&] { return held(self_).attr(name)(*job_call_args(args)); }); });
}

HostRef PyJobHost::load_prompt_templates(const HostRef &summary, const HostRef &template_name) {
    return call_python([&] {
        return hold(
            held(self_).attr("load_prompt_templates")(held(summary), py::arg("template") = held(template_name)));
    });
}

HostRef PyJobHost::section_config(const HostRef &title, const HostRef &template_data) {
    return call_python([&] {
        return hold(
            package()
                .attr("SectionConfig")
                .attr("from_template")(py::arg("title") = held(title), py::arg("template_data") = held(template_data)));
    });
}

HostRef PyJobHost::setup_logger(const std::string &job_id, const std::string &project_hash,
                                const std::string &log_file) {
    return call_python([&] {
        return hold(package().attr("_setup_logger")(py::arg("job_id") = carried_str(job_id),
                                                    py::arg("project_hash") = carried_str(project_hash),
                                                    py::arg("log_file") = path_str(log_file)));
    });
}

HostRef PyJobHost::parse_with(const char *method, const HostRef &arg) {
    return call_python([&] {
        py::object parser = package().attr("DocumentParser")(py::arg("logger") = held(self_).attr("logger"));
        return hold(parser.attr(method)(held(arg)));
    });
}

std::string PyJobHost::documents_root() {
    return call_python([&] {
        py::object settings = package().attr("get_rag_settings")();
        py::object root = PyDict_Check(settings.ptr()) ? py::object(settings[py::str("rag_docs_path")])
                                                       : py::object(settings.attr("rag_docs_path"));
        root = import_cached("os").attr("fspath")(root);
        return path_bytes(import_cached("os").attr("path").attr("expanduser")(root));
    });
}

void PyJobHost::call_progress(const HostRef &callback, const std::vector<HostRef> &args, bool detail) {
    call_python([&] {
        py::object cb = held(callback);
        py::tuple call_args = job_call_args(args);
        // The callable runs on the loop's thread, as the job's own coroutine would call it.
        HostRef answer = await_made([&] {
            return common::py_util::make_immediate([cb, call_args]() -> py::object { return cb(*call_args); });
        });
        // A stage-form answer that can be awaited is awaited too: an async
        // callable would otherwise never see the job's own points.
        if (detail || import_cached("inspect").attr("isawaitable")(held(answer)).cast<bool>())
            await_made([&] { return held(answer); });
    });
}

}  // namespace plancraft::bind
