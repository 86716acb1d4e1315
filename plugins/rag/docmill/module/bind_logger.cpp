// The Python face of the console logger: `Logger()` is always the module's `logger`.
#include <optional>

#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/interop.hpp"
#include "common/py/pybind.hpp"
#include "common/py/singleton.hpp"
#include "common/py/stdout.hpp"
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

// Lines of the Python-facing calls are built and printed as Python strs, as
// the logger's own print would: a lone surrogate stays in the line until
// sys.stdout encodes it, where it fails (and the guard line says so) or, with
// an error handler that takes it, is written.

// The guard line, printed without flush; its own failure reaches the caller.
void print_failure(const py::error_already_set &e) {
    common::py_util::print_line(py::str("로그 기록 중 오류 발생: ") + py::str(e.value()), false);
}

// "[ts] TAG: text", flushed; a failure to print it gives the guard line.
void print_tagged(const char *tag, const py::object &text) {
    try {
        common::py_util::print_line(py::str("[" + Logger::timestamp() + "] " + tag + ": ") + text, true);
    } catch (py::error_already_set &e) {
        if (common::py_util::is_interrupt(e)) throw;
        print_failure(e);
    }
}

const char *tag_of(bool error, bool debug) { return error ? "ERROR" : debug ? "DEBUG" : "INFO"; }

// " ".join(str(m) for m in messages); a value whose str() fails ends the call
// with the guard line, as the logger never lets a bad value reach its caller.
std::optional<py::object> compose(const py::args &messages) {
    try {
        py::list parts;
        for (auto m : messages) parts.append(py::str(m));
        return py::object(py::str(" ").attr("join")(parts));
    } catch (py::error_already_set &e) {
        if (common::py_util::is_interrupt(e)) throw;
        print_failure(e);
        return std::nullopt;
    }
}

void py_log(const Logger &lg, const py::args &messages, bool error, bool debug, const std::string &level) {
    if (!lg.enabled(error, debug, level)) return;
    if (auto text = compose(messages)) print_tagged(tag_of(error, debug), *text);
}

// A text composed before the guard (log_embedding_result, log_error_document):
// filtered and printed as log() does.
void py_log_text(const Logger &lg, const py::object &text, bool error) {
    if (lg.enabled(error, false, "INFO")) print_tagged(tag_of(error, false), text);
}

std::string level_name(py::handle level) { return common::py_util::carried_utf8_of(py::str(level)); }

py::str display(py::handle obj) { return py::str(obj); }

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
            if (auto text = compose(messages)) print_tagged("INFO", *text);
        },
        py::arg("error") = false, py::arg("debug") = false);
    cls.def("error",
            [](const PyLogger &, py::args messages) { py_log(Logger::instance(), messages, true, false, "INFO"); });
    cls.def("warning", [](const PyLogger &, py::args messages) {
        const Logger &lg = Logger::instance();
        if (!lg.enabled(false, false, "INFO")) return;
        auto rest = compose(messages);
        if (!rest) return;
        py::object text = py::str("WARNING:");
        if (messages.size() > 0) text = text + py::str(" ") + *rest;
        print_tagged("INFO", text);
    });
    cls.def("debug",
            [](const PyLogger &, py::args messages) { py_log(Logger::instance(), messages, false, true, "INFO"); });
    cls.def(
        "log_embedding_result",
        [](const PyLogger &, py::object file_path, py::object status, py::object details) {
            py::object text = py::str("Embedding result for ") + display(file_path) + py::str(": ") + display(status) +
                              py::str(" - ") + display(details);
            py_log_text(Logger::instance(), text, false);
        },
        py::arg("file_path"), py::arg("status"), py::arg("details"));
    cls.def(
        "log_error_document",
        [](const PyLogger &, py::object file_path, py::object error_type, py::object error_message,
           py::object additional_info) {
            const Logger &lg = Logger::instance();
            py::object text = py::str("Document Error - ") + display(file_path) + py::str(" - Type: ") +
                              display(error_type) + py::str(" - ") + display(error_message);
            py_log_text(lg, text, true);
            if (!additional_info.is_none() && truthy(additional_info)) {
                py::object info = py::str("Additional Info: ") + common::py_value::dumps_unicode(additional_info);
                py_log_text(lg, info, false);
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
