// _setup_logger: a report job's own Python logger with a file handler (the
// plain line) and a console handler whose formatter, a logging.Formatter
// subclass made anew on each call, prefixes the job id and the level tag.
// The rules (level, id, folder, console line) are setup/run_log.cpp's.
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/module/load.hpp"
#include "services/report/plancraft/module/registry.hpp"
#include "services/report/plancraft/setup/run_log.hpp"

namespace plancraft::bind {

namespace {

using common::py_util::require_optional_str;

// The console formatter's methods, shared by every class made per call.
void formatter_init(py::object self, py::object job_id) {
    // The base initializer runs without a format string, so logging's default applies and prints
    // the bare message. The prefix therefore has to be put into the message itself, which format
    // does.
    common::py_util::import_cached("logging").attr("Formatter").attr("__init__")(self);
    self.attr("job_id") = job_id;
    py::dict prefixes;
    // These are logging's standard levels from DEBUG to CRITICAL. A record of another level, say
    // 25, finds no entry in format and is printed without a prefix.
    for (int level : {10, 20, 30, 40, 50}) prefixes[py::int_(level)] = setup::level_prefix(level);
    self.attr("level_prefixes") = prefixes;
}

py::object formatter_format(py::object self, py::object record) {
    py::object prefix = self.attr("level_prefixes").attr("get")(record.attr("levelno"), "");
    if (common::py_util::truthy(prefix)) {
        py::object job_id = self.attr("job_id");
        std::optional<std::string> id;
        // A None or empty job id leaves id unset, so console_message can tell a missing id from a
        // real one.
        if (common::py_util::truthy(job_id)) id = surrogate_text(py::str(job_id));
        auto line =
            setup::console_message(surrogate_text(py::str(record.attr("msg"))), surrogate_text(py::str(prefix)), id);
        // This changes the record itself, not a copy, so handlers that run later see the prefixed
        // text. Without a line the message stays as it was.
        if (line) record.attr("msg") = surrogate_str(*line);
    }
    return common::py_util::import_cached("logging").attr("Formatter").attr("format")(self, record);
}

py::object make_custom_formatter_class() {
    py::dict ns;
    ns["__module__"] = package_name();
    ns["__qualname__"] = "_setup_logger.<locals>.CustomFormatter";
    // A built-in function placed in a class does not bind self when reached through an instance;
    // PyInstanceMethod_New adds that binding. The inner name __init keeps pybind11 from treating
    // the function as a C++ class constructor.
    ns["__init__"] = py::reinterpret_steal<py::object>(PyInstanceMethod_New(
        py::cpp_function(&formatter_init, py::name("__init"), py::arg("self"), py::arg("job_id") = py::none()).ptr()));
    ns["format"] = py::reinterpret_steal<py::object>(PyInstanceMethod_New(
        py::cpp_function(&formatter_format, py::name("format"), py::arg("self"), py::arg("record")).ptr()));
    py::object base = common::py_util::import_cached("logging").attr("Formatter");
    // Calls type(name, bases, namespace), which creates the class just as a class statement would.
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type))("CustomFormatter",
                                                                                          py::make_tuple(base), ns);
}

py::object setup_logger(py::object job_id_obj, py::object project_hash_obj, py::object log_file_obj) {
    auto job_id = require_optional_str(job_id_obj, "job_id");
    auto project_hash = require_optional_str(project_hash_obj, "project_hash");
    auto log_file = require_optional_str(log_file_obj, "log_file");
    // An empty path counts as not given, so both None and "" lead to the default folder.
    bool log_file_given = log_file && !log_file->empty();

    const int level = setup::log_level_from_env();
    std::string log_id = setup::log_id(job_id, project_hash, log_file_given);

    py::object logging = common::py_util::import_cached("logging");
    py::object logger = logging.attr("getLogger")("plancraft_" + log_id);
    logger.attr("setLevel")(level);
    // getLogger returns the same object for the same name, so a second call with the same id meets
    // the handlers added by the first. Without this step each message would be written twice.
    logger.attr("handlers").attr("clear")();

    py::object log_path_obj;
    if (log_file_given) {
        // The caller's path is used as it stands. Its folder must already exist, as only the
        // default folder is created here.
        log_path_obj = log_file_obj;
    } else {
        std::string log_dir = common::py_util::without_gil([&] { return setup::default_log_dir(project_hash); });
        py::object os_module = common::py_util::import_cached("os");
        py::object log_dir_obj = path_str(log_dir);
        // exist_ok lets later jobs share a folder that an earlier one made. With a log_id of ab12
        // the file in it is plancraft_ab12.log.
        os_module.attr("makedirs")(log_dir_obj, py::arg("exist_ok") = true);
        log_path_obj = os_module.attr("path").attr("join")(log_dir_obj, "plancraft_" + log_id + ".log");
    }

    // FileHandler opens its file at once, so a bad path raises here, before either handler is
    // attached. The explicit encoding keeps Korean messages independent of the system locale.
    py::object fh = logging.attr("FileHandler")(log_path_obj, py::arg("encoding") = "utf-8");
    fh.attr("setLevel")(level);
    py::object ch = logging.attr("StreamHandler")();
    ch.attr("setLevel")(level);
    py::object file_formatter =
        logging.attr("Formatter")("%(asctime)s - [JobID: " + log_id + "] - %(levelname)s - %(message)s");
    // The formatter receives log_id, not the job_id argument, so the console and the file show the
    // same id even when no job id was passed.
    ch.attr("setFormatter")(make_custom_formatter_class()(log_id));
    fh.attr("setFormatter")(file_formatter);
    // The file handler must come first: handlers run in the order added, and the console formatter
    // rewrites record.msg. Swapped, the file lines would carry the console prefix as well.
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
