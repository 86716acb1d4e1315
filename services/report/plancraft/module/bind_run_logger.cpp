// _setup_logger: a report job's own Python logger with a file handler (the
// plain line) and a console handler whose formatter, a logging.Formatter
// subclass made anew on each call, prefixes the job id and the level tag.
#include "common/env.hpp"
#include "common/paths.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/module/load.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

namespace {

using common::py_util::require_optional_str;

bool non_empty(const std::optional<std::string> &s) { return s && !s->empty(); }

// LOG_LEVEL upper-cased (not trimmed) and looked up; anything else is INFO.
int get_log_level_from_env() {
    std::string name = common::text::upper(common::env::get_or("LOG_LEVEL", "INFO"));
    if (name == "DEBUG") return 10;
    if (name == "INFO") return 20;
    if (name == "WARNING") return 30;
    if (name == "ERROR") return 40;
    if (name == "CRITICAL") return 50;
    return 20;
}

// The console formatter's methods, shared by every class made per call.
void formatter_init(py::object self, py::object job_id) {
    common::py_util::import_cached("logging").attr("Formatter").attr("__init__")(self);
    self.attr("job_id") = job_id;
    py::dict prefixes;
    prefixes[py::int_(10)] = "[DEBUG]";
    prefixes[py::int_(20)] = "[INFO]";
    prefixes[py::int_(30)] = "[WARNING]";
    prefixes[py::int_(40)] = "[ERROR]";
    prefixes[py::int_(50)] = "[CRITICAL]";
    self.attr("level_prefixes") = prefixes;
}

py::object formatter_format(py::object self, py::object record) {
    py::object prefix = self.attr("level_prefixes").attr("get")(record.attr("levelno"), "");
    py::object job_id = self.attr("job_id");
    std::string job_prefix;
    if (common::py_util::truthy(job_id)) job_prefix = "[JobID: " + common::py_util::text_of(job_id) + "] ";
    if (common::py_util::truthy(prefix)) {
        py::str msg_text = py::str(record.attr("msg"));
        if (!msg_text.attr("startswith")(prefix).cast<bool>())
            record.attr("msg") = py::str(job_prefix) + py::str(prefix) + py::str(" ") + msg_text;
    }
    return common::py_util::import_cached("logging").attr("Formatter").attr("format")(self, record);
}

py::object make_custom_formatter_class() {
    py::dict ns;
    ns["__module__"] = package_name();
    ns["__qualname__"] = "_setup_logger.<locals>.CustomFormatter";
    ns["__init__"] = py::reinterpret_steal<py::object>(PyInstanceMethod_New(
        py::cpp_function(&formatter_init, py::name("__init"), py::arg("self"), py::arg("job_id") = py::none()).ptr()));
    ns["format"] = py::reinterpret_steal<py::object>(PyInstanceMethod_New(
        py::cpp_function(&formatter_format, py::name("format"), py::arg("self"), py::arg("record")).ptr()));
    py::object base = common::py_util::import_cached("logging").attr("Formatter");
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type))("CustomFormatter",
                                                                                          py::make_tuple(base), ns);
}

// The folder of a project's log: "logs" under the first user folder of the
// report cache that holds an entry named after the hash (listing order), else
// ~/.morvo/logs.
py::object default_log_dir(const std::optional<std::string> &project_hash) {
    py::object os = common::py_util::import_cached("os");
    py::object path = os.attr("path");
    py::str fallback(common::paths::expanduser("~/.morvo/logs"));
    if (!non_empty(project_hash)) return fallback;
    std::string cache_base = common::paths::expanduser("~/.morvo/cache/report");
    if (!path.attr("exists")(cache_base).cast<bool>()) return fallback;
    // Entry names may hold undecodable bytes (as surrogates): join them in Python.
    for (auto entry : os.attr("listdir")(cache_base)) {
        py::object user_dir = path.attr("join")(cache_base, entry);
        if (!path.attr("isdir")(user_dir).cast<bool>()) continue;
        if (path.attr("exists")(path.attr("join")(user_dir, *project_hash)).cast<bool>())
            return path.attr("join")(user_dir, *project_hash, "logs");
    }
    return fallback;
}

py::object setup_logger(py::object job_id_obj, py::object project_hash_obj, py::object log_file_obj) {
    auto job_id = require_optional_str(job_id_obj, "job_id");
    auto project_hash = require_optional_str(project_hash_obj, "project_hash");
    auto log_file = require_optional_str(log_file_obj, "log_file");

    const int level = get_log_level_from_env();
    std::string log_id = non_empty(project_hash) ? *project_hash : non_empty(job_id) ? *job_id : "unknown";
    // Without a log file the id names a folder and a file under the user's
    // folders: it must stay one path component.
    if (!non_empty(log_file) && !common::paths::is_single_component(log_id))
        throw py::value_error("log id is not a single path component: " + common::text::repr(log_id));

    py::object logging = common::py_util::import_cached("logging");
    py::object logger = logging.attr("getLogger")("plancraft_" + log_id);
    logger.attr("setLevel")(level);
    logger.attr("handlers").attr("clear")();

    py::object log_path_obj;
    if (non_empty(log_file)) {
        log_path_obj = log_file_obj;
    } else {
        py::object os_module = common::py_util::import_cached("os");
        py::object log_dir = default_log_dir(project_hash);
        os_module.attr("makedirs")(log_dir, py::arg("exist_ok") = true);
        log_path_obj = os_module.attr("path").attr("join")(log_dir, "plancraft_" + log_id + ".log");
    }

    py::object fh = logging.attr("FileHandler")(log_path_obj, py::arg("encoding") = "utf-8");
    fh.attr("setLevel")(level);
    py::object ch = logging.attr("StreamHandler")();
    ch.attr("setLevel")(level);
    py::object file_formatter =
        logging.attr("Formatter")("%(asctime)s - [JobID: " + log_id + "] - %(levelname)s - %(message)s");
    ch.attr("setFormatter")(make_custom_formatter_class()(log_id));
    fh.attr("setFormatter")(file_formatter);
    logger.attr("addHandler")(fh);
    logger.attr("addHandler")(ch);
    return logger;
}

void register_run_logger(py::module_ &m) {
    add_function(
        m, "_setup_logger",
        py::cpp_function(&setup_logger, py::name("_setup_logger"), py::arg("job_id") = py::none(),
                         py::arg("project_hash") = py::none(), py::arg("log_file") = py::none(),
                         py::doc("로거 초기화 - log_file이 명시적으로 주어지면 해당 경로로 로그 파일을 생성합니다.")));
}

}  // namespace

PLANCRAFT_BINDING(20, register_run_logger);

}  // namespace plancraft::bind
