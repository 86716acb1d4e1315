#include "common/py/interop.hpp"
#include "common/py/pybind.hpp"
#include "services/report/plancraft/module/load.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace {

py::module_::module_def g_module_def;

void init_core(py::module_ &m) {
    m.doc() = "plancraft native core";
    common::py_util::install_interop();
    common::py_util::register_error_translator();
    {
        // Method docstrings are the documentation texts alone.
        py::options options;
        options.disable_function_signatures();
        plancraft::bind::bindings().run(m);
    }
    m.def(
        "_run_load", [m](py::module_ package) mutable { plancraft::bind::run_load(m, std::move(package)); },
        py::arg("package"));
}

}  // namespace

// Written out rather than through PYBIND11_MODULE: the package imported under a
// second name would initialise this library a second time, over the one module
// definition the interpreter already keeps. That import is refused before
// anything is created.
extern "C" PYBIND11_EXPORT PyObject *PyInit__core() {
    PYBIND11_CHECK_PYTHON_VERSION
    PYBIND11_ENSURE_INTERNALS_READY
    static bool initialised = false;
    if (initialised) {
        PyErr_SetString(PyExc_RuntimeError, plancraft::bind::REINIT_MESSAGE);
        return nullptr;
    }
    auto m = py::module_::create_extension_module("_core", nullptr, &g_module_def);
    try {
        init_core(m);
        initialised = true;
        return m.ptr();
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
}
