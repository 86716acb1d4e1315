// The search-service clients' construction and probe (BaseServiceClient and
// its two subclasses) and the web-search service's construction. Requests
// run through common/http with the GIL released.
#include "common/env.hpp"
#include "common/http/http_client.hpp"
#include "common/paths.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "services/report/plancraft/module/load.hpp"
#include "services/report/plancraft/module/logged_failure.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

namespace {

constexpr const char *BASE = "BaseServiceClient";

// logging.getLogger returns the same logger for the same name, so clients built without a logger
// share the package's one.
py::object module_logger() { return common::py_util::import_cached("logging").attr("getLogger")(package_name()); }

// Checks the arguments, fills the attributes and ends with a first probe. The probe must stay
// last, because it reads service_name, base_url and logger from self. It is called as a Python
// attribute, so a subclass that overrides it gets its own version run.
void base_init(py::object self, py::object service_name, py::object port, py::object port_env_var, py::object base_url,
               py::object logger) {
    // Called for the check alone; the attribute below keeps the caller's object.
    common::py_util::require_str(service_name, "service_name");
    std::string port_text = common::py_util::require_str(port, "port");
    std::string env_name = common::py_util::require_str(port_env_var, "port_env_var");
    common::py_util::require_optional_str(base_url, "base_url");
    self.attr("service_name") = service_name;
    if (base_url.is_none()) {
        std::string chosen = common::env::get(env_name).value_or(port_text);
        self.attr("base_url") = "http://127.0.0.1:" + chosen;
    } else {
        self.attr("base_url") = base_url;
    }
    // Set before the probe, so the attribute exists even when the probe raises.
    self.attr("is_available") = false;
    self.attr("logger") = logger.is_none() ? module_logger() : logger;
    self.attr("check_availability")();
}

// Sends one request to the health path and records the outcome in is_available. An ordinary
// failure is logged and counts as not available, so a service that is down does not stop the
// construction of its client.
void check_availability(py::object self) {
    // Read outside the try, because the handler needs both the logger and the name for its
    // message.
    py::object logger = self.attr("logger");
    std::string name = common::py_util::text_of(self.attr("service_name"));
    try {
        // The handler below catches Python errors only, so a failure of the C++ request has to
        // reach it in that form.
        translated([&] {
            common::http::Request request;
            request.url = common::py_util::text_of(self.attr("base_url")) + "/health";
            request.connect_timeout_ms = 2000;
            // The constructor waits for this probe, so the limit of two seconds also bounds how
            // long a silent service can hold up building a client.
            request.total_timeout_ms = 2000;
            // No redirect is followed, so a 200 from some other address cannot pass for this
            // service's health.
            request.max_redirects = 0;
            long status = common::py_util::without_gil([&] { return common::http::fetch(request).status; });
            // Only 200 counts. Another success status, such as 204, leaves the service marked as
            // not available.
            bool ok = status == 200;
            self.attr("is_available") = ok;
            if (ok)
                logger.attr("info")("✅ " + name + " 연결 확인됨");
            else
                logger.attr("warning")("⚠️ " + name + " 응답 불량");
        });
    } catch (py::error_already_set &e) {
        // Anything that is not an ordinary error goes on to the caller, and is_available then
        // keeps the value it had.
        if (!is_ordinary(e)) throw;
        self.attr("is_available") = false;
        logger.attr("warning")("⚠️ " + name + " 연결 실패: " + common::py_util::str_of(e.value()));
    }
}

// A truthy flag is returned without a new probe, so one success holds until something resets the
// flag. Otherwise the service is probed once more, and the flag is read again because
// check_availability gives its result only through the attribute.
py::object ensure_available(py::object self) {
    if (common::py_util::truthy(self.attr("is_available"))) return self.attr("is_available");
    self.attr("check_availability")();
    return self.attr("is_available");
}

// Logs what is known of a failed request and returns a new empty list, which a caller can pass on
// as a result without hits.
py::list handle_request_error(py::object self, py::object operation, py::object status_code, py::object error) {
    std::string label = common::py_util::require_str(operation, "operation");
    common::py_util::check_arg(status_code, "status_code", common::py_util::ArgKind::int_, true);
    common::py_util::check_arg(error, "error", common::py_util::ArgKind::str, true);
    // The two tests are independent: status 503 with a message logs two lines, while status 0 and
    // an empty message log nothing.
    if (!status_code.is_none() && common::py_util::truthy(status_code))
        self.attr("logger").attr("error")(label + " 실패: HTTP " + common::py_util::text_of(status_code));
    if (!error.is_none() && common::py_util::truthy(error))
        self.attr("logger").attr("error")(label + " 실패: " + common::py_util::text_of(error));
    return py::list();
}

// One body serves both subclasses: their name, port and variable are template arguments, so each
// instantiation is a plain function that needs no captured state. The base __init__ is looked up
// at call time and does the argument checks.
template <const char *Name, const char *Port, const char *EnvVar>
void client_init(py::object self, py::object base_url, py::object logger) {
    package().attr(BASE).attr("__init__")(self, Name, Port, EnvVar, base_url, logger);
}

// These strings are named arrays because a string literal cannot be a template argument, while an
// array with static storage can.
constexpr char RAG_NAME[] = "RAG 서비스 (5600포트)";
constexpr char RAG_PORT[] = "5600";
constexpr char RAG_ENV[] = "RAG_SERVER_PORT";
constexpr char WEB_NAME[] = "웹검색 서비스 (5610포트)";
constexpr char WEB_PORT[] = "5610";
constexpr char WEB_ENV[] = "WEB_SEARCH_PORT";

void web_search_service_init(py::object self, py::object logger) {
    // Unlike base_init, which tests for None, a logger that is falsy in any way is replaced here.
    self.attr("logger") = common::py_util::truthy(logger)
                              ? logger
                              : common::py_util::import_cached("logging").attr("getLogger")("plancraft_default");
    std::string cache_dir = common::paths::join({common::paths::expanduser("~"), ".morvo", "cache", "web_search"});
    self.attr("cache_dir") = cache_dir;
    package().attr(BASE).attr("safe_makedirs")(cache_dir);
}

void register_service_clients(py::module_ &m) {
    // pybind11 treats a function named __init__ as the constructor of one of its own bound classes
    // and checks self accordingly. The name __init keeps this an ordinary function, while the
    // attribute on the class is still __init__.
    add_method(
        m, BASE, "__init__",
        py::cpp_function(&base_init, py::name("__init"), py::arg("self"), py::arg("service_name"), py::arg("port"),
                         py::arg("port_env_var"), py::arg("base_url") = py::none(), py::arg("logger") = py::none()));
    add_method(m, BASE, "check_availability",
               py::cpp_function(&check_availability, py::name("check_availability"), py::arg("self"),
                                py::doc("서비스 가용성 확인")));
    add_method(m, BASE, "_ensure_available",
               py::cpp_function(&ensure_available, py::name("_ensure_available"), py::arg("self"),
                                py::doc("서비스 가용성 확인 및 재시도")));
    add_method(m, BASE, "_handle_request_error",
               py::cpp_function(&handle_request_error, py::name("_handle_request_error"), py::arg("self"),
                                py::arg("operation"), py::arg("status_code") = py::none(),
                                py::arg("error") = py::none(), py::doc("공통 에러 처리")));
    add_method(m, "RAGServiceClient", "__init__",
               py::cpp_function(&client_init<RAG_NAME, RAG_PORT, RAG_ENV>, py::name("__init"), py::arg("self"),
                                py::arg("base_url") = py::none(), py::arg("logger") = py::none()));
    add_method(m, "WebSearchServiceClient", "__init__",
               py::cpp_function(&client_init<WEB_NAME, WEB_PORT, WEB_ENV>, py::name("__init"), py::arg("self"),
                                py::arg("base_url") = py::none(), py::arg("logger") = py::none()));
    add_method(m, "WebSearchService", "__init__",
               py::cpp_function(&web_search_service_init, py::name("__init"), py::arg("self"),
                                py::arg("logger") = py::none()));
}

}  // namespace

PLANCRAFT_BINDING(45, register_service_clients);

}  // namespace plancraft::bind
