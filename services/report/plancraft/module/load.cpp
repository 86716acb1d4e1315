#include "services/report/plancraft/module/load.hpp"

#include "common/paths.hpp"
#include "services/report/plancraft/module/definitions.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

namespace {

constexpr const char *MODULE_DOC = "\n문서 작성 도구\nutils 패키지의 기능을 활용하여 문서 생성을 지원하는 모듈\n";

std::string g_package_name = "services.report.plancraft";

// `from module import name`: a name the module lacks is ImportError, as the
// statement raises it (with the module's name and file).
py::object from_import(const py::module_ &mod, const char *name) {
    PyObject *value = PyObject_GetAttrString(mod.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    std::string mod_name = py::str(mod.attr("__name__"));
    py::object file = py::getattr(mod, "__file__", py::none());
    std::string where = file.is_none() ? "unknown location" : std::string(py::str(file));
    std::string message = "cannot import name '" + std::string(name) + "' from '" + mod_name + "' (" + where + ")";
    PyErr_SetImportError(py::str(message).ptr(), py::str(mod_name).ptr(), file.ptr());
    throw py::error_already_set();
}

void bind_from(py::module_ &pkg, const char *module, std::initializer_list<const char *> names) {
    py::module_ mod = py::module_::import(module);
    for (const char *name : names) pkg.attr(name) = from_import(mod, name);
}

// Puts `entry` at the front of sys.path unless an entry of exactly that text is there.
void path_insert_front(const std::string &entry) {
    py::list sys_path = common::py_util::import_cached("sys").attr("path");
    if (!sys_path.contains(py::str(entry))) sys_path.insert(0, py::str(entry));
}

void path_append(const std::string &entry) {
    py::list sys_path = common::py_util::import_cached("sys").attr("path");
    if (!sys_path.contains(py::str(entry))) sys_path.append(py::str(entry));
}

// The folder holding the module "file": the package folder stands where a
// single module file services/report/plancraft.py would, so it is the
// package folder's parent. Links are not resolved.
std::string module_folder(const py::module_ &pkg) {
    std::string file = py::str(pkg.attr("__file__"));
    return common::paths::dirname(common::paths::dirname(common::paths::abspath(file)));
}

void bind_web_search(py::module_ &pkg) {
    py::module_ web_search = py::module_::import("plugins.websearch.web_search");
    pkg.attr("web_search") = web_search;
    pkg.attr("parallel_search_unix") = web_search.attr("parallel_search_unix");
    pkg.attr("parallel_search_windows") = web_search.attr("parallel_search_windows");
}

void load_steps(py::module_ &core, py::module_ &pkg) {
    pkg.doc() = MODULE_DOC;

    // 2-4: the interpreter's facilities that later stages call (JSON, regular
    // expressions, CSV, hashing and HTTP are the core's own).
    for (const char *name : {"os", "sys", "logging", "dataclasses", "signal"})
        pkg.attr(name) = py::module_::import(name);
    pkg.attr("np") = py::module_::import("numpy");
    pkg.attr("plt") = py::module_::import("matplotlib.pyplot");
    py::module_ matplotlib = py::module_::import("matplotlib");
    pkg.attr("matplotlib") = matplotlib;
    matplotlib.attr("use")("Agg");
    pkg.attr("asyncio") = common::py_util::import_cached("asyncio");

    // 5-6: the model clients, before the search path changes.
    bind_from(pkg, "openai", {"OpenAI"});
    pkg.attr("openai") = py::module_::import("openai");
    bind_from(pkg, "document_llm_client", {"DocumentLLMClient"});

    // 7-8: module folder, then project root, each in front when absent.
    std::string current_dir = module_folder(pkg);
    pkg.attr("current_dir") = current_dir;
    path_insert_front(current_dir);
    std::string root_dir = common::paths::dirname(common::paths::dirname(current_dir));
    pkg.attr("root_dir") = root_dir;
    path_insert_front(root_dir);

    // 9: the project's .env, before docmill reads its environment.
    define_function(core, pkg, "load_env_file");
    pkg.attr("load_env_file")();

    // 10-12: docmill, the host's writers and the slide generator.
    bind_from(pkg, "plugins.rag.docmill", {"DocumentProcessor", "get_rag_settings"});
    bind_from(pkg, "utils",
              {"HWPDocument", "PDFDocument", "DOCXDocument", "PPTXDocument", "create_matplotlib", "search_google",
               "search_naver", "search_daum", "summarize_content", "load_config"});
    bind_from(pkg, "morvo_pptx", {"PPTXGenerator", "SlideContent", "AspectRatio"});

    // 13-15: definitions 2 to 13 with the module logger between them.
    define_class(core, pkg, "BaseServiceClient");
    define_class(core, pkg, "RAGServiceClient");
    define_class(core, pkg, "WebSearchServiceClient");
    define_function(core, pkg, "_setup_logger");
    pkg.attr("logger") = common::py_util::import_cached("logging").attr("getLogger")("plancraft");
    for (const char *name : {"DependencyAnalyzer", "SectionConfig", "DocumentParser", "ZodOvizConfig", "ZodOvizError",
                             "ChartGenerationError", "DocumentGenerationError", "CacheManager"})
        define_class(core, pkg, name);

    // 16: the web-search plugin; only an import error earns a second attempt,
    // with the project root appended to the search path.
    try {
        bind_web_search(pkg);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        std::string again = common::paths::dirname(common::paths::dirname(module_folder(pkg)));
        pkg.attr("root_dir") = again;
        path_append(again);
        bind_web_search(pkg);
    }

    // 17-18.
    pkg.attr("IS_WINDOWS") =
        py::bool_(py::str(common::py_util::import_cached("os").attr("name")).cast<std::string>() == "nt");
    for (const char *name : {"WebSearchService", "ZodOvizDocument", "ZodOvizContentGenerator", "UsageTracker"})
        define_class(core, pkg, name);
}

}  // namespace

std::string package_name() { return g_package_name; }

void run_load(py::module_ &core, py::module_ pkg) {
    if (has_package()) {
        if (package().ptr() == pkg.ptr()) return;
        PyErr_SetString(PyExc_RuntimeError, REINIT_MESSAGE);
        throw py::error_already_set();
    }
    set_package(pkg);
    g_package_name = py::str(pkg.attr("__name__"));
    try {
        load_steps(core, pkg);
    } catch (...) {
        clear_package();
        throw;
    }
}

}  // namespace plancraft::bind
