#include "plugins/rag/docmill/module/fallback_host.hpp"

#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/value.hpp"
#include "plugins/rag/docmill/facades/processor_facades.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"

namespace docmill::bind {

namespace {

struct HeldObject final : facades::HostValue {
    explicit HeldObject(py::object o) : obj(std::move(o)) {}
    ~HeldObject() override {
        py::gil_scoped_acquire gil;
        obj = py::object();
    }
    py::object obj;
};

const char *level_method(facades::Level level) {
    switch (level) {
        case facades::Level::info:
            return "info";
        case facades::Level::warning:
            return "warning";
        case facades::Level::error:
            return "error";
    }
    return "info";
}

}  // namespace

py::object standard_logger() { return py::module_::import("logging").attr("getLogger")("plugins.rag.docmill"); }

void StandardLog::line(facades::Level level, const std::string &text) {
    common::py_util::call_python(
        [&] { standard_logger().attr(level_method(level))(common::py_util::carried_str(text)); });
}

facades::HostRef hold_object(py::object obj) { return std::make_shared<HeldObject>(std::move(obj)); }

py::object held_object(const facades::HostRef &ref) {
    auto *h = dynamic_cast<const HeldObject *>(ref.get());
    return h ? h->obj : py::none();
}

py::dict outcome_dict(const facades::Outcome &outcome) {
    py::dict out;
    for (const auto &e : outcome)
        out[py::str(e.key)] = e.is_object ? held_object(e.object) : common::py_value::to_python(e.value);
    return out;
}

void require_exact_dict(py::handle obj, const char *param) {
    common::py_util::check_arg(obj, param, common::py_util::ArgKind::dict);
}

void require_exact_str(py::handle obj, const char *param) {
    common::py_util::check_arg(obj, param, common::py_util::ArgKind::str);
}

void require_exception(py::handle obj, const char *param, bool ordinary) {
    if (ordinary) {
        common::py_util::check_arg(obj, param, common::py_util::ArgKind::exception);
    } else if (!PyExceptionInstance_Check(obj.ptr())) {
        common::py_util::raise_arg_type(param, "BaseException", obj);
    }
}

void raise_object(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

void warn_deprecated(const char *text) {
    // A C function has no frame of its own: level 1 is the caller's line.
    if (PyErr_WarnEx(PyExc_DeprecationWarning, text, 1) < 0) throw py::error_already_set();
}

py::object new_class(py::module_ &m, const char *name, const char *doc) {
    py::dict ns;
    ns["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str(name);
    py::object cls = py::module_::import("builtins").attr("type")(py::str(name), py::make_tuple(), ns);
    m.attr(name) = cls;
    return cls;
}

py::object graph_document_blocking(py::handle processor, py::handle doc_data) {
    if (std::optional<py::object> done = native_graph_process_blocking(processor, doc_data)) return *done;
    py::object pending = processor.attr("process_document")(doc_data);
    py::module_ asyncio = py::module_::import("asyncio");
    if (!py::module_::import("inspect").attr("isawaitable")(pending).cast<bool>()) return pending;
    if (!asyncio.attr("_get_running_loop")().is_none()) {
        // Never awaited: closed here, so it leaves no warning behind.
        if (py::hasattr(pending, "close")) pending.attr("close")();
        throw facades::LoopRefusal();
    }
    py::object loop = asyncio.attr("new_event_loop")();
    try {
        py::object result = loop.attr("run_until_complete")(pending);
        loop.attr("run_until_complete")(loop.attr("shutdown_asyncgens")());
        loop.attr("close")();
        return result;
    } catch (...) {
        loop.attr("close")();
        throw;
    }
}

}  // namespace docmill::bind
