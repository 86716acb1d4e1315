// The load sequence of the docmill module and its batch command line.
//
// Loading runs the binding groups of registry.hpp in their order; the groups
// defined here are the steps that belong to no subsystem: the host's `utils`
// bindings, the warning rule, the process-wide constants and the main-program
// entry. A failing step ends the import with its error; what earlier steps did
// (search path, warning rule, environment, folders) stays, as the importer
// would see from any Python module failing half-way.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>

#include "common/errors.hpp"
#include "common/file_tree.hpp"
#include "common/paths.hpp"
#include "common/pg/call_scope.hpp"
#include "common/pg/connection.hpp"
#include "common/process.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/interop.hpp"
#include "common/py/pybind.hpp"
#include "common/py/stdout.hpp"
#include "common/signal_mask.hpp"
#include "plugins/rag/docmill/models/blas.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/module/registry.hpp"
#include "plugins/rag/docmill/processor/batch/file_discovery.hpp"
#include "plugins/rag/docmill/processor/extract/extract_text.hpp"
#include "plugins/rag/docmill/processor/office_converter.hpp"
#include "plugins/rag/docmill/settings/config_file.hpp"
#include "plugins/rag/docmill/settings/db_config.hpp"
#include "plugins/rag/docmill/settings/rag_settings.hpp"
#include "plugins/rag/docmill/store/global_store.hpp"
#include "plugins/rag/docmill/store/host_lookup.hpp"
#include "plugins/rag/docmill/store/removal_aside.hpp"

namespace docmill::bind {

common::py_util::BindingRegistry &bindings() {
    static common::py_util::BindingRegistry all;
    return all;
}

// The folder of this module file, as the loader opened it.
static std::string own_folder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&own_folder), &info) && info.dli_fname)
        return common::paths::dirname(info.dli_fname);
    return {};
}

namespace {

using common::py_util::import_cached;

bool is_error(const py::error_already_set &e, PyObject *kind) {
    return PyErr_GivenExceptionMatches(e.type().ptr(), kind);
}

// `from utils import name`: a missing name is an ImportError, as that statement raises.
py::object import_from_utils(const char *name) {
    py::module_ utils = host_module("utils");
    try {
        return utils.attr(name);
    } catch (py::error_already_set &e) {
        if (!is_error(e, PyExc_AttributeError)) throw;
    }
    std::string where =
        py::hasattr(utils, "__file__") ? " (" + common::py_util::str_of(utils.attr("__file__")) + ")" : "";
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from 'utils'%s", name, where.c_str());
    throw py::error_already_set();
}

// Names read as attributes of `utils`: a missing one is the AttributeError that
// names it.
void bind_utils_names(py::module_ &m, std::initializer_list<const char *> names) {
    py::object utils = m.attr("utils");
    for (const char *name : names) m.attr(name) = utils.attr(name);
}

// Started as a program (python -m), the interpreter puts the working folder
// first on the search path unless it runs in safe-path mode; a `utils.py`
// lying in a documents folder would then be taken for the host's. While the
// package is being located for -m, argv[0] is "-m".
void drop_working_folder_entry() {
    py::module_ sys = common::py_util::import_cached("sys");
    if (py::bool_(sys.attr("flags").attr("safe_path"))) return;
    py::list argv = py::getattr(sys, "argv", py::list());
    if (py::len(argv) == 0 || common::py_util::str_of(argv[0]) != "-m") return;
    py::list path = sys.attr("path");
    if (py::len(path) == 0 || !PyUnicode_Check(path[0].ptr())) return;
    std::string first = common::py_util::str_of(path[0]);
    std::string cwd;
    try {
        cwd = common::py_util::str_of(import_cached("os").attr("getcwd")());
    } catch (py::error_already_set &e) {
        if (!is_error(e, PyExc_OSError)) throw;  // a removed working folder cannot hold utils.py
    }
    if (first.empty() || first == cwd) PyList_SetSlice(path.ptr(), 0, 1, nullptr);
}

// ---- the steps ---------------------------------------------------------------

// The BLAS is pinned, and the thread count the module set for its own load
// goes, before anything of the host's is imported or configured.
void step_blas(py::module_ &) { docmill::models::blas::single_threaded(); }
DOCMILL_BINDING(0, step_blas);

// The folder that holds `plugins` goes last on the search path; the module
// file lies in plugins/rag/docmill, three folders below it. Kept as written
// (not normalised), and appended on every load.
void step_search_path(py::module_ &) {
    drop_working_folder_entry();
    py::module_ sys = common::py_util::import_cached("sys");
    std::string entry = common::paths::join({own_folder(), "..", "..", ".."});
    sys.attr("path").attr("append")(py::str(entry));
}
DOCMILL_BINDING(1, step_search_path);

// The host's configuration lookups: without them the module does not load.
void step_host_config(py::module_ &m) {
    m.attr("getVarVal") = import_from_utils("getVarVal");
    m.attr("load_config") = import_from_utils("load_config");
}
DOCMILL_BINDING(2, step_host_config);

// Setuptools' deprecation notices are noise for the host's users.
void step_warning_rule(py::module_ &) {
    py::module_ warnings = common::py_util::import_cached("warnings");
    warnings.attr("filterwarnings")(
        "ignore", py::arg("category") = common::py_util::import_cached("builtins").attr("DeprecationWarning"),
        py::arg("module") = "pkg_resources");
}
DOCMILL_BINDING(3, step_warning_rule);

void step_host_readers(py::module_ &m) {
    m.attr("utils") = host_module("utils");
    bind_utils_names(m, {"extract_from_pdf", "extract_from_hwp", "extract_from_doc", "extract_from_ppt",
                         "convert_hwp_to_pdf", "extract_from_hwp_hwp2txt", "clean_hwp_text"});
}
DOCMILL_BINDING(4, step_host_readers);

// The configuration file reaches the environment before the logger reads DEBUG and LOG_LEVEL.
void step_load_config(py::module_ &) { docmill::load_morvo_config(); }
DOCMILL_BINDING(20, step_load_config);

void step_host_extractors(py::module_ &m) {
    bind_utils_names(m, {"extract_from_hwp_hwp2html", "extract_tables_from_hwp", "extract_images_from_hwp",
                         "extract_images_from_docx", "extract_images_from_pptx", "extract_images_from_xlsx",
                         "extract_tables_from_pdf", "extract_images_from_pdf", "extract_text_from_image", "crop_image",
                         "convert_image_to_rgb", "generate_image_description", "load_config"});
    m.attr("CustomPDFPlumberLoaderForTextAndTable") = import_from_utils("CustomPDFPlumberLoaderForTextAndTable");
}
DOCMILL_BINDING(21, step_host_extractors);

void step_constants(py::module_ &m) {
    m.attr("RERIROVA_DEFAULT_MODE") = docmill::RERIROVA_DEFAULT_MODE;
    m.attr("RERIROVA_DEFAULT_CHUNK_SIZE") = docmill::RERIROVA_DEFAULT_CHUNK_SIZE;
    m.attr("RERIROVA_DEFAULT_CHUNK_OVERLAP") = docmill::RERIROVA_DEFAULT_CHUNK_OVERLAP;
    m.attr("RERIROVA_DEFAULT_RETRY_LIMIT") = docmill::RERIROVA_DEFAULT_RETRY_LIMIT;
}
DOCMILL_BINDING(28, step_constants);

// The enhanced embeddings are optional: a host without AIProvider still loads.
void step_ai_provider(py::module_ &m) {
    try {
        m.attr("AIProvider") = import_from_utils("AIProvider");
    } catch (py::error_already_set &e) {
        if (!is_error(e, PyExc_ImportError)) throw;
        m.attr("logger").attr("warning")(
            py::str("AIProvider를 찾을 수 없습니다. 향상된 임베딩 기능이 제한될 수 있습니다."));
        m.attr("AIProvider") = py::none();
    }
}
DOCMILL_BINDING(35, step_ai_provider);

void step_supported_extensions(py::module_ &m) {
    py::set exts;
    for (const auto &e : extract::supported_extensions()) exts.add(py::str(e));
    m.attr("SUPPORTED_EXTENSIONS") = exts;
}
DOCMILL_BINDING(105, step_supported_extensions);

// ---- the batch command line ----------------------------------------------------

constexpr const char *USAGE = "Usage: python docmill <folder or file1> [file2] [file3] ...";

std::vector<std::string> supported_extensions(py::module_ &m) {
    std::vector<std::string> out;
    for (py::handle e : m.attr("SUPPORTED_EXTENSIONS")) out.push_back(common::py_util::utf8_of(e));
    return out;
}

// A progress line: its text is a Python str, so a name read from the disk that
// is not UTF-8 (kept with surrogateescape, as os.walk gives it) reaches the
// logger as Python's would pass it.
void log_info(py::module_ &m, const py::object &text) { m.attr("logger").attr("info")(text); }
void log_info(py::module_ &m, const std::string &text) { log_info(m, py::str(text)); }
py::object joined(const char *prefix, py::handle rest) {
    return py::str(prefix) + py::reinterpret_borrow<py::object>(rest);
}

bool equals(py::handle value, py::handle expected) {
    int r = PyObject_RichCompareBool(value.ptr(), expected.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Every supported file the arguments name or hold, absolute, repeats kept.
std::vector<std::string> discover(py::module_ &m, const py::list &arguments) {
    const std::vector<std::string> exts = supported_extensions(m);
    std::vector<std::string> files;
    for (py::handle arg : arguments) {
        const std::string typed = path_bytes(arg);
        switch (common::py_util::without_gil([&] { return batch::classify_argument(typed); })) {
            case batch::ArgumentKind::FOLDER:
                log_info(m, joined("\nStarting folder scan: ", arg));
                common::py_util::without_gil([&] {
                    // Removals this folder saw interrupted are settled on the way,
                    // so a file put back is ingested with the others.
                    const common::Value settings = get_rag_settings();
                    const common::Value *docs = common::member(settings, "rag_docs_path");
                    const store::LibraryRoot root =
                        store::library_root(docs && docs->is_string() ? docs->get<std::string>() : "");
                    const store::RowsLeft rows_left =
                        store::rows_left_in([] { return store::get_global_postgresql(); });
                    common::file_tree::walk_folder(typed, exts, files, [&](common::file_tree::WalkedFolder &f) {
                        if (!root.empty()) store::settle_walked_folder(f, root, rows_left);
                    });
                });
                log_info(m, "Found " + std::to_string(files.size()) + " documents");
                break;
            case batch::ArgumentKind::FILE:
                if (common::file_tree::has_supported_ending(common::py_util::carried_utf8_of(arg.attr("lower")()),
                                                            exts))
                    files.push_back(common::paths::abspath(typed));
                break;
            case batch::ArgumentKind::OTHER:
                break;
        }
    }
    return batch::distinct_paths(files);
}

// A service the run cannot do without is down: one line saying which and how
// to start it, instead of a traceback.
std::optional<std::string> unreachable_service(const py::error_already_set &e) {
    if (!is_error(e, PyExc_ConnectionError)) return std::nullopt;
    py::object service = py::getattr(e.value(), "service", py::none());
    std::string who = PyUnicode_Check(service.ptr()) ? common::py_util::str_of(service) : "A service";
    return who + " is not reachable (" + common::py_util::str_of(e.value()) + ")";
}

// The database of the connection settings, tried once with a short wait.
std::optional<std::string> unreachable_database() {
    common::Value cfg = get_db_connection_config(docmill::store::host_lookup());
    const std::string where = common::py_str(cfg.value("host", common::Value("localhost"))) + ":" +
                              common::py_str(cfg.value("port", common::Value(5433)));
    std::optional<std::string> failure;
    common::py_util::without_gil([&] {
        try {
            common::pg::open_direct(cfg)->close();
        } catch (const std::exception &e) {
            failure = e.what();
        }
    });
    if (!failure) return std::nullopt;
    // libpq's message runs over several lines; the report of a dead service is one.
    std::string line;
    for (char c : *failure) {
        if (c == '\n' || c == '\t' || c == '\r') c = ' ';
        if (c == ' ' && (line.empty() || line.back() == ' ')) continue;
        line += c;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    *failure = line;
    return "PostgreSQL at " + where + " is not reachable (" + *failure + ")";
}

// A SIGTERM (a service manager, `kill`) stops the command line as Ctrl+C does:
// the stop arrives as an exception where Python next runs, every step stops
// as it does for an interrupt, and the interpreter's exit hooks remove the
// converter folders, which the default action of the signal would leave. It
// ends the process with 128 + SIGTERM, never as a success. A child process
// running when either stop arrives (an office conversion) is ended at once
// rather than waited for. Only the command line sets this: a host keeps its
// own signals.
class TerminationStop {
  public:
    static constexpr int EXIT_STATUS = 128 + SIGTERM;

    TerminationStop() {
        requested().store(false);
        try {
            py::module_ signal = import_cached("signal");
            // The operating system's action, which is what goes back: Python's
            // table says SIG_DFL for a handler a host installed from C after
            // the interpreter started (and None for one from before).
            if (::sigaction(SIGTERM, nullptr, &os_previous_) == 0) os_previous_known_ = true;
            previous_ = signal.attr("signal")(signal.attr("SIGTERM"), py::cpp_function(&on_signal));
            watch_stops(signal);
        } catch (py::error_already_set &e) {
            if (!is_error(e, PyExc_ValueError)) throw;  // not the main thread: the default stays
        }
    }
    // The signal's handling before the run, back (also after a stop).
    void restore() noexcept {
        if (!previous_) return;
        try {
            py::module_ signal = import_cached("signal");
            {
                // Between Python's record and the action itself the action is
                // the default one, which would kill the process: SIGTERM waits
                // meanwhile, and one that came reaches the action put back.
                // The threads the module started hold it back all along, so
                // the kernel cannot hand it to one of them instead.
                common::signal_mask::SigtermHeld held;
                signal.attr("signal")(signal.attr("SIGTERM"),
                                      previous_->is_none() ? signal.attr("SIG_DFL") : *previous_);
                if (os_previous_known_) ::sigaction(SIGTERM, &os_previous_, nullptr);
            }
            if (previous_wakeup_) {
                common::process::set_stop_descriptor(-1);
                signal.attr("set_wakeup_fd")(*previous_wakeup_);
            }
        } catch (const std::exception &) {
            // Left as the run set it: the process is about to end.
        }
        previous_.reset();
        previous_wakeup_.reset();
    }
    // A run that was told to stop ends so even when a step took the stop
    // for one of its own failures.
    static void raise_if_requested() {
        if (!requested().load()) return;
        PyErr_SetObject(PyExc_SystemExit, py::int_(EXIT_STATUS).ptr());
        throw py::error_already_set();
    }

  private:
    static std::atomic<bool> &requested() {
        static std::atomic<bool> flag{false};
        return flag;
    }
    static void on_signal(py::object, py::object) {
        requested().store(true);
        raise_if_requested();
    }
    // Python runs its handlers only once the main thread runs Python again;
    // a conversion holds it for up to its time-out. Python's own handler also
    // writes the signal's number to the wake-up descriptor at once, which the
    // child-process runner watches: a run under way ends, and the stop
    // reaches Python as soon as the step returns.
    void watch_stops(py::module_ &signal) {
        static const std::array<int, 2> pipe_ends = [] {
            std::array<int, 2> fds{-1, -1};
            if (::pipe2(fds.data(), O_NONBLOCK | O_CLOEXEC) != 0) fds = {-1, -1};
            return fds;
        }();
        if (pipe_ends[0] < 0) return;  // runs are then not ended early
        unsigned char stale[64];
        while (::read(pipe_ends[0], stale, sizeof stale) > 0) {
        }
        previous_wakeup_ = signal.attr("set_wakeup_fd")(pipe_ends[1]).cast<int>();
        common::process::set_stop_descriptor(pipe_ends[0]);
    }
    std::optional<py::object> previous_;
    std::optional<int> previous_wakeup_;
    struct sigaction os_previous_ {};
    bool os_previous_known_ = false;
};

int batch_main(py::module_ m, py::list argv) {
    if (py::len(argv) < 2) {
        common::py_util::print_line(py::str(USAGE));
        return 1;
    }
    // What a killed earlier run's conversion left goes even when this run
    // converts nothing.
    common::py_util::without_gil(docmill::sweep_abandoned_office_folders);
    py::list arguments = argv[py::slice(1, py::len(argv), 1)];
    const std::vector<std::string> files = discover(m, arguments);
    if (files.empty()) {
        log_info(m, "No documents found to process");
        py::dict report;
        report["status"] = "error";
        report["message"] = "No documents to process";
        report["logs"] = m.attr("Logger")().attr("get_logs")();
        m.attr("output_json")(report);
        return 1;
    }

    // The run's database work under one budget: once the server stalls, the
    // files not done fail at once instead of each waiting for it again (a
    // rerun completes them).
    common::pg::CallScope database_work;

    // Every file needs the database: without it the run would only collect one
    // error per file. One line and status 2 instead, as for Redis.
    if (auto down = unreachable_database()) {
        py::object stderr_ = import_cached("sys").attr("stderr");
        stderr_.attr("write")(py::str(*down + "; start it with: scripts/services start\n"));
        stderr_.attr("flush")();
        return 2;
    }

    py::list results;
    try {
        py::object processor = m.attr("DocumentProcessor")();
        log_info(m, "\nStarting to process " + std::to_string(files.size()) + " documents");
        for (const auto &file : files) {
            TerminationStop::raise_if_requested();
            py::str path = path_str(file);
            log_info(m, joined("\nStarting file processing: ", path));
            results.append(processor.attr("process_document")(path));
        }
    } catch (py::error_already_set &e) {
        auto service = unreachable_service(e);
        if (!service) throw;
        py::object stderr_ = import_cached("sys").attr("stderr");
        stderr_.attr("write")(py::str(*service + "; start it with: scripts/services start\n"));
        stderr_.attr("flush")();
        return 2;
    }

    int64_t success = 0, partial = 0, error = 0, updated = 0;
    const py::str s_success("success"), s_partial("partial_success"), s_error("error");
    for (py::handle r : results) {
        py::object status = r.attr("get")("status");
        if (equals(status, s_success)) ++success;
        if (equals(status, s_partial)) ++partial;
        if (equals(status, s_error)) ++error;
        if (equals(r.attr("get")("updated"), py::bool_(true))) ++updated;
    }
    const auto total = static_cast<int64_t>(files.size());
    py::dict summary;
    summary["total"] = total;
    summary["success"] = success;
    summary["partial"] = partial;
    summary["error"] = error;
    summary["updated"] = updated;
    py::dict report;
    report["status"] = success == total ? "success" : "partial_success";
    report["message"] = "All documents processed";
    report["summary"] = summary;
    report["results"] = results;
    report["logs"] = m.attr("Logger")().attr("get_logs")();
    m.attr("output_json")(report);
    return 0;
}

int batch_entry(py::module_ m, py::list argv) {
    TerminationStop stop;
    int status = 0;
    try {
        status = batch_main(std::move(m), std::move(argv));
    } catch (...) {
        stop.restore();
        throw;
    }
    stop.restore();
    TerminationStop::raise_if_requested();
    return status;
}

void step_batch_entry(py::module_ &m) {
    m.def(
        "_batch_main",
        [m](py::object argv) { return batch_entry(m, py::list(common::py_util::require_list(argv, "argv"))); },
        py::arg("argv"));
}
DOCMILL_BINDING(1000, step_batch_entry);

}  // namespace

}  // namespace docmill::bind

// The module's entry, written out rather than through PYBIND11_MODULE: a step
// that fails must reach the importer with its own error (an AttributeError
// naming the missing host name, the OSError of a folder that cannot be made),
// where the macro would wrap it in an ImportError. The steps run inside one
// bound call, so a C++ error meets the module's translator on the way out.
static py::module_::module_def docmill_core_def;

PYBIND11_PLUGIN_IMPL(_core) {
    PYBIND11_CHECK_PYTHON_VERSION
    PYBIND11_ENSURE_INTERNALS_READY
    auto m = py::module_::create_extension_module("_core", nullptr, &docmill_core_def);
    try {
        m.doc() = "docmill native core";
        common::py_util::install_interop();
        common::py_util::register_error_translator();
        docmill::set_module_dir(docmill::bind::own_folder());
        docmill::bind::set_core_module(m);
        py::cpp_function([m]() mutable { docmill::bind::bindings().run(m); })();
        return m.ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return nullptr;
}
