#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

common::py_util::BindingRegistry &bindings() {
    static common::py_util::BindingRegistry all;
    return all;
}

namespace {

// The table lives in the core module (`_class_bodies`, `_functions`), so it
// belongs to the interpreter like every other Python object.
py::dict table(py::module_ &core, const char *attr) {
    if (!py::hasattr(core, attr)) core.attr(attr) = py::dict();
    return core.attr(attr);
}

py::dict body_of(py::module_ &core, const char *cls) {
    py::dict bodies = table(core, "_class_bodies");
    if (!bodies.contains(cls)) bodies[cls] = py::dict();
    return bodies[cls];
}

PyObject *g_package = nullptr;

}  // namespace

void add_method(py::module_ &core, const char *cls, const char *name, const py::cpp_function &fn, MethodKind kind) {
    py::object wrapped;
    switch (kind) {
        case MethodKind::instance:
            // A builtin function does not bind to instances; an instancemethod does.
            wrapped = py::reinterpret_steal<py::object>(PyInstanceMethod_New(fn.ptr()));
            if (!wrapped) throw py::error_already_set();
            break;
        case MethodKind::class_method:
            wrapped = common::py_util::import_cached("builtins").attr("classmethod")(fn);
            break;
        case MethodKind::static_method:
            wrapped = common::py_util::import_cached("builtins").attr("staticmethod")(fn);
            break;
    }
    body_of(core, cls)[name] = wrapped;
}

void add_class_value(py::module_ &core, const char *cls, const char *name, py::object value) {
    body_of(core, cls)[name] = std::move(value);
}

void add_function(py::module_ &core, const char *name, const py::cpp_function &fn) {
    table(core, "_functions")[name] = fn;
}

py::dict class_body(py::module_ &core, const char *cls) { return body_of(core, cls); }

py::object function(py::module_ &core, const char *name) { return table(core, "_functions")[name]; }

py::module_ package() {
    if (!g_package) throw py::import_error("services.report.plancraft is not loaded");
    return py::reinterpret_borrow<py::module_>(g_package);
}

void set_package(py::handle module) {
    Py_XINCREF(module.ptr());
    Py_XDECREF(g_package);
    g_package = module.ptr();
}

void clear_package() {
    Py_XDECREF(g_package);
    g_package = nullptr;
}

bool has_package() { return g_package != nullptr; }

}  // namespace plancraft::bind
