#include <dlfcn.h>

#include "common/console.hpp"
#include "common/paths.hpp"
#include "common/py/interop.hpp"
#include "common/py/pybind.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/module/registry.hpp"
#include "plugins/rag/docmill/settings/config_file.hpp"
#include "plugins/rag/docmill/settings/rag_settings.hpp"

namespace docmill::bind {

common::py_util::BindingRegistry &bindings() {
    static common::py_util::BindingRegistry all;
    return all;
}

// The configuration file reaches the environment before the logger reads DEBUG and LOG_LEVEL.
static void load_config_at_import(py::module_ &) { docmill::load_morvo_config(); }
DOCMILL_BINDING(20, load_config_at_import);

}  // namespace docmill::bind

namespace {

std::string own_folder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&own_folder), &info) && info.dli_fname)
        return common::paths::dirname(info.dli_fname);
    return {};
}

int batch_main(const std::vector<std::string> &argv) {
    if (argv.size() < 2) {
        common::console::write_line("Usage: python docmill <folder or file1> [file2] [file3] ...");
        return 1;
    }
    common::console::write_line("batch ingestion is not available in this build");
    return 1;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "docmill native core";
    common::py_util::install_interop();
    common::py_util::register_error_translator();
    docmill::set_module_dir(own_folder());
    docmill::bind::set_core_module(m);

    // The host's configuration lookup; without the host's utils the module does not load.
    m.attr("getVarVal") = py::module_::import("utils").attr("getVarVal");

    m.attr("RERIROVA_DEFAULT_MODE") = docmill::RERIROVA_DEFAULT_MODE;
    m.attr("RERIROVA_DEFAULT_CHUNK_SIZE") = docmill::RERIROVA_DEFAULT_CHUNK_SIZE;
    m.attr("RERIROVA_DEFAULT_CHUNK_OVERLAP") = docmill::RERIROVA_DEFAULT_CHUNK_OVERLAP;
    m.attr("RERIROVA_DEFAULT_RETRY_LIMIT") = docmill::RERIROVA_DEFAULT_RETRY_LIMIT;

    m.def("_batch_main", &batch_main, py::arg("argv"));

    docmill::bind::bindings().run(m);
}
