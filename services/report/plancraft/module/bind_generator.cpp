// ZodOvizContentGenerator: construction over the document's, the user and
// client setters, the job identity rule and the Ctrl+C report (and the same
// report for a host that takes SIGTERM as Ctrl+C). The SIGINT
// handler is installed through Python's signal module, so the report runs on
// the main thread between bytecodes and the exit is a SystemExit. The report
// formats the usage tracker's figures as the Python numbers they are
// (str.format), so it stays in Python terms; the id rules are
// setup/job_identity.cpp's.
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "common/py/stdout.hpp"
#include "services/report/plancraft/module/job_stop.hpp"
#include "services/report/plancraft/module/load.hpp"
#include "services/report/plancraft/module/registry.hpp"
#include "services/report/plancraft/setup/job_identity.hpp"

namespace plancraft::bind {

namespace {

// Keeps the generator's state as attributes on the Python instance, not in C++, so each function
// here reads or writes it by attribute name. Construction runs the document's constructor, fills
// in counters, clients and the start time, and then installs the SIGINT handler. set_user_id and
// generate_job_id later replace placeholders that construction left as None. Both signal entry
// points end in interrupt_report, which reads the counters, the start time and the logger, plus a
// usage_tracker that generator_init does not assign itself.
constexpr const char *GENERATOR_CLASS = "ZodOvizContentGenerator";

// The name is looked up on the package at each call, so it has to exist when a method runs, not
// when this module registers, and a class replaced on the package is picked up by the next call.
py::object generator_global(const char *name) { return package().attr(name); }

void generator_init(py::object self, py::object output_format, py::object logger, py::object provider, py::object model,
                    py::object generate_companion_pdf) {
    // The document's constructor is called through its class with self passed by hand. It goes
    // first so that the assignments below win wherever both set the same attribute, such as
    // logger.
    generator_global("ZodOvizDocument").attr("__init__")(self, output_format, logger, generate_companion_pdf);
    self.attr("web") = generator_global("WebSearchService")();
    self.attr("rag") = py::none();
    self.attr("rag_settings") = generator_global("get_rag_settings")();
    self.attr("total_sections") = 0;
    self.attr("completed_sections") = 0;
    // Placeholders, so that reading an identity field before set_user_id or generate_job_id has
    // run gives None rather than an AttributeError.
    for (const char *name : {"job_id", "project_hash", "timestamp", "user_id"}) self.attr(name) = py::none();
    self.attr("user_provider") = provider;
    self.attr("user_model") = model;
    // The test is truthiness, so None and any other falsy logger fall back to the named one, which
    // logging hands out as the same object on each request.
    self.attr("logger") = common::py_util::truthy(logger)
                              ? logger
                              : common::py_util::import_cached("logging").attr("getLogger")("plancraft_default");
    // Read back from self so that the three clients get the logger settled above, fallback
    // included, and not the raw argument, which may be None.
    py::object own_logger = self.attr("logger");
    self.attr("external_rag_client") = generator_global("RAGServiceClient")(py::arg("logger") = own_logger);
    self.attr("external_web_client") = generator_global("WebSearchServiceClient")(py::arg("logger") = own_logger);
    self.attr("document_llm_client") = generator_global("DocumentLLMClient")(py::arg("logger") = own_logger);
    // The interrupt report subtracts this from the current time, so it has to be set before the
    // next line makes that report reachable by Ctrl+C.
    self.attr("_start_time") = common::py_util::import_cached("time").attr("time")();
    self.attr("_initialize_signal_handlers")();
    // Each printed line is flushed at its newline, even when stdout is a pipe or a file, so
    // progress shows while the job is still running.
    common::py_util::import_cached("sys").attr("stdout").attr("reconfigure")(py::arg("line_buffering") = true);
}

void set_user_id(py::object self, py::object user_id_obj) {
    std::string user_id = common::py_util::require_str(user_id_obj, "user_id");
    std::optional<std::string> folder = setup::user_cache_folder(user_id);
    // Stored before the folder test: an id for which user_cache_folder gives no folder is still
    // recorded, while base_cache_dir stays as it was and nothing is logged.
    self.attr("user_id") = user_id_obj;
    if (!folder) return;
    self.attr("logger").attr("info")("✅ 사용자 ID 설정됨: " + user_id);
    self.attr("base_cache_dir") = *folder;
    generator_global("BaseServiceClient").attr("safe_makedirs")(*folder);
    self.attr("logger").attr("debug")("사용자별 캐시 디렉토리 설정: " + *folder);
}

// Both attributes are overwritten on each call. An omitted client arrives as None and replaces the
// one built at construction, so a caller changing one client passes the other again. Only a truthy
// client is logged.
void set_external_clients(py::object self, py::object rag_client, py::object web_client) {
    self.attr("external_rag_client") = rag_client;
    self.attr("external_web_client") = web_client;
    if (common::py_util::truthy(rag_client)) self.attr("logger").attr("info")("✅ 외부 RAG 클라이언트 설정됨");
    if (common::py_util::truthy(web_client)) self.attr("logger").attr("info")("✅ 외부 웹검색 클라이언트 설정됨");
}

py::dict get_ai_params(py::object self) {
    py::dict params;
    params["provider"] = self.attr("user_provider");
    params["model"] = self.attr("user_model");
    return params;
}

// Both arguments are checked and the identity computed before any attribute changes, so a refused
// argument leaves the previous identity whole. The three attributes come from one JobIdentity and
// therefore belong together.
py::str generate_job_id(py::object self, py::object executive_summary, py::object project_hash_obj) {
    std::string summary = common::py_util::require_str(executive_summary, "executive_summary");
    auto given = common::py_util::require_optional_str(project_hash_obj, "project_hash");
    setup::JobIdentity id = setup::job_identity(summary, given);
    self.attr("project_hash") = id.project_hash;
    self.attr("timestamp") = id.timestamp;
    self.attr("job_id") = id.job_id;
    return py::str(id.job_id);
}

void initialize_signal_handlers(py::object self) {
    py::object signal = common::py_util::import_cached("signal");
    // Python accepts signal.signal only on the main thread and raises ValueError elsewhere, so a
    // generator is constructed there. The handler is process-wide: the generator constructed last
    // receives Ctrl+C, and the signal module keeps it alive through the bound method.
    signal.attr("signal")(signal.attr("SIGINT"), self.attr("signal_handler"));
}

// The interrupt report: the notice naming what stopped the job, the
// statistics so far, then the exit with status 1.
void interrupt_report(py::object self, const char *notice, const char *warning) {
    // Comes before any output or attribute read, so the report is noted even if a later step
    // raises.
    note_interrupt_report();
    common::py_util::print_line(py::str(notice));
    py::object logger = self.attr("logger");
    logger.attr("warning")(warning);
    py::object elapsed = common::py_util::import_cached("time").attr("time")() - self.attr("_start_time");
    py::object stats = self.attr("usage_tracker").attr("get_usage_stats")();
    logger.attr("info")("\n=== 작업 중단 시점의 통계 ===");
    py::object total = self.attr("total_sections");
    // Stays 0 when no sections are counted, which avoids dividing by zero and still formats as
    // 0.0%. With 3 of 8 sections completed, 3 / 8 * 100 gives 37.5%.
    py::object progress = py::int_(0);
    if (py::bool_(total > py::int_(0)))
        progress = py::float_(py::float_(self.attr("completed_sections")).cast<double>() /
                              py::float_(total).cast<double>() * 100.0);
    logger.attr("info")(py::str("진행률: {:.1f}%").format(progress));
    logger.attr("info")(py::str("소요 시간: {:.1f}초").format(elapsed));
    logger.attr("info")(py::str("AI 호출 횟수: {}회").format(stats["api_calls"]));
    logger.attr("info")(py::str("총 토큰 사용량: {:,}개").format(stats["total_tokens"]));
    logger.attr("info")(py::str("총 비용: USD ${:.2f}").format(stats["total_cost"]));
    logger.attr("info")(py::str("       KRW ₩{:,.0f}").format(stats["total_cost_krw"]));
    logger.attr("info")("===============================");
    // sys.exit raises SystemExit, which leaves this function as a Python exception, so control
    // does not come back to the handler.
    common::py_util::import_cached("sys").attr("exit")(1);
}

void signal_handler(py::object self, py::object signum, py::object /*frame*/) {
    py::object signal = common::py_util::import_cached("signal");
    // Compared by Python equality, so a plain int matches the enum member signal.SIGINT. Any other
    // signal is ignored without a report.
    if (!signum.equal(signal.attr("SIGINT"))) return;
    interrupt_report(self, "\n\n⚠️ Ctrl+C가 감지되었습니다. 작업을 안전하게 중단합니다...",
                     "사용자가 Ctrl+C로 작업 중단을 요청했습니다");
}

// For a host that takes SIGTERM as Ctrl+C (a service manager stopping the
// job): the same report, saying which signal came.
void sigterm_handler(py::object self, py::object /*signum*/, py::object /*frame*/) {
    interrupt_report(self, "\n\n⚠️ SIGTERM이 감지되었습니다. 작업을 안전하게 중단합니다...",
                     "SIGTERM으로 작업 중단이 요청되었습니다");
}

void register_generator(py::module_ &m) {
    // The function is named __init but installed as __init__: pybind11 treats a function whose own
    // name is __init__ as the constructor of a bound C++ type, and self here is an ordinary Python
    // object.
    add_method(m, GENERATOR_CLASS, "__init__",
               py::cpp_function(&generator_init, py::name("__init"), py::arg("self"), py::arg("output_format") = "pdf",
                                py::arg("logger") = py::none(), py::arg("provider") = py::none(),
                                py::arg("model") = py::none(), py::arg("generate_companion_pdf") = false));
    add_method(m, GENERATOR_CLASS, "set_user_id",
               py::cpp_function(&set_user_id, py::name("set_user_id"), py::arg("self"), py::arg("user_id")));
    add_method(m, GENERATOR_CLASS, "set_external_clients",
               py::cpp_function(&set_external_clients, py::name("set_external_clients"), py::arg("self"),
                                py::arg("rag_client") = py::none(), py::arg("web_client") = py::none()));
    add_method(m, GENERATOR_CLASS, "_get_ai_params",
               py::cpp_function(&get_ai_params, py::name("_get_ai_params"), py::arg("self")));
    add_method(m, GENERATOR_CLASS, "_generate_job_id",
               py::cpp_function(&generate_job_id, py::name("_generate_job_id"), py::arg("self"),
                                py::arg("executive_summary"), py::arg("project_hash") = py::none()));
    add_method(m, GENERATOR_CLASS, "_initialize_signal_handlers",
               py::cpp_function(&initialize_signal_handlers, py::name("_initialize_signal_handlers"), py::arg("self")));
    add_method(m, GENERATOR_CLASS, "signal_handler",
               py::cpp_function(&signal_handler, py::name("signal_handler"), py::arg("self"), py::arg("signum"),
                                py::arg("frame")));
    // Only bound here. initialize_signal_handlers installs SIGINT alone, so a host that wants this
    // report on SIGTERM registers the method itself.
    add_method(m, GENERATOR_CLASS, "_sigterm_handler",
               py::cpp_function(&sigterm_handler, py::name("_sigterm_handler"), py::arg("self"), py::arg("signum"),
                                py::arg("frame")));
}

}  // namespace

PLANCRAFT_BINDING(80, register_generator);

}  // namespace plancraft::bind
