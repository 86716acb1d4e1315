// The Python face of the console logger: `Logger()` is always the module's `logger`.
#include "common/py/edge.hpp"
#include "common/py/interop.hpp"
#include "common/py/pybind.hpp"
#include "common/py/singleton.hpp"
#include "common/py/value.hpp"
#include "plugins/rag/docmill/module/registry.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::bind {

namespace {

struct PyLogger {};  // stateless face; the state lives in docmill::Logger

std::shared_ptr<PyLogger> the_logger() {
    static auto inst = std::shared_ptr<PyLogger>(new PyLogger(), [](PyLogger *) {});
    Logger::instance();  // first construction: log folder, DEBUG, LOG_LEVEL
    return inst;
}

using common::py_util::truthy;

// Joins str() of every message value; a value whose str() fails ends the call
// with the guard line, as the logger never lets a bad value reach its caller.
bool compose(const py::args &messages, std::string &out) {
    try {
        bool first = true;
        for (auto m : messages) {
            if (!first) out += ' ';
            out += py::str(m).cast<std::string>();
            first = false;
        }
        return true;
    } catch (py::error_already_set &e) {
        if (common::py_util::is_interrupt(e)) throw;
        Logger::write_failure(py::str(e.value()).cast<std::string>());
        return false;
    }
}

void py_log(const Logger &lg, const py::args &messages, bool error, bool debug, const std::string &level) {
    if (!lg.enabled(error, debug, level)) return;
    std::string text;
    if (compose(messages, text)) lg.write(error, debug, text);
}

std::string level_name(py::handle level) {
    return PyUnicode_Check(level.ptr()) ? level.cast<std::string>() : py::str(level).cast<std::string>();
}

std::string display(py::handle obj) { return py::str(obj).cast<std::string>(); }

}  // namespace

void register_logger(py::module_ &m) {
    py::class_<PyLogger, std::shared_ptr<PyLogger>> cls(m, "Logger", py::dynamic_attr());
    cls.def(py::init(&the_logger));
    cls.attr("_initialized") = false;
    common::py_util::make_singleton(cls, &the_logger);

    cls.def_property_readonly("debug_mode", [](const PyLogger &) { return Logger::instance().debug_mode(); });
    cls.def_property_readonly("log_level", [](const PyLogger &) { return Logger::instance().log_level(); });
    cls.def_property_readonly("log_levels", [](const PyLogger &) {
        py::dict d;
        for (const auto &[name, number] : Logger::log_levels()) d[py::str(name)] = number;
        return d;
    });
    cls.def(
        "log",
        [](const PyLogger &, py::args messages, py::object error, py::object debug, py::object level) {
            py_log(Logger::instance(), messages, truthy(error), truthy(debug), level_name(level));
        },
        py::arg("error") = false, py::arg("debug") = false, py::arg("level") = "INFO");
    cls.def(
        "info",
        [](const PyLogger &, py::args messages, py::object, py::object) {
            std::string text;
            if (compose(messages, text)) Logger::instance().info_text(text);
        },
        py::arg("error") = false, py::arg("debug") = false);
    cls.def("error",
            [](const PyLogger &, py::args messages) { py_log(Logger::instance(), messages, true, false, "INFO"); });
    cls.def("warning", [](const PyLogger &, py::args messages) {
        const Logger &lg = Logger::instance();
        if (!lg.enabled(false, false, "INFO")) return;
        std::string text = "WARNING:";
        std::string rest;
        if (!compose(messages, rest)) return;
        if (messages.size() > 0) text += " " + rest;
        lg.write(false, false, text);
    });
    cls.def("debug",
            [](const PyLogger &, py::args messages) { py_log(Logger::instance(), messages, false, true, "INFO"); });
    cls.def(
        "log_embedding_result",
        [](const PyLogger &, py::object file_path, py::object status, py::object details) {
            Logger::instance().log_embedding_result(display(file_path), display(status), display(details));
        },
        py::arg("file_path"), py::arg("status"), py::arg("details"));
    cls.def(
        "log_error_document",
        [](const PyLogger &, py::object file_path, py::object error_type, py::object error_message,
           py::object additional_info) {
            const Logger &lg = Logger::instance();
            lg.log_error_document(display(file_path), display(error_type), display(error_message), nullptr);
            if (!additional_info.is_none() && truthy(additional_info)) {
                common::Value info = common::py_value::to_value(additional_info);
                lg.log({"Additional Info: " + common::dumps_unicode(info)});
            }
        },
        py::arg("file_path"), py::arg("error_type"), py::arg("error_message"), py::arg("additional_info") = py::none());
    cls.def("get_logs", [](const PyLogger &) { return py::list(); });

    // The module's one logger, created now: the configuration file has already reached the environment.
    py::object logger = cls();
    logger.attr("_initialized") = true;
    m.attr("logger") = logger;
}

DOCMILL_BINDING(30, register_logger);

}  // namespace docmill::bind
