// The doors of the HWPX and DOCX writers (output/hwpx_writer.*,
// output/docx_writer.*): methods of ZodOvizDocument.
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "services/report/plancraft/module/host_output.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/module/host_writers.hpp"
#include "services/report/plancraft/module/logged_failure.hpp"
#include "services/report/plancraft/module/registry.hpp"
#include "services/report/plancraft/output/docx_writer.hpp"
#include "services/report/plancraft/output/hwpx_writer.hpp"

namespace plancraft::bind {

namespace {

using common::py_util::without_gil;

constexpr const char *REPORT_DOCUMENT = "ZodOvizDocument";

bool create_hwp_document(py::object self, py::object title, py::object /*sections*/, py::object cache_paths) {
    std::string text = common::py_util::require_str(title, "title");
    return translated([&] {
        PyReportObject report(self);
        PyReportDocument doc(self);
        PyWordWriter out(self, PyWordWriter::Route::through_documents);
        cache::HostRef paths = hold(cache_paths);
        return without_gil([&] { return output::create_hwp_document(report, doc, out, text, paths); });
    });
}

bool create_docx_document(py::object self, py::object title, py::object /*sections*/, py::object cache_paths) {
    std::string text = common::py_util::require_str(title, "title");
    return translated([&] {
        PyReportObject report(self);
        PyReportDocument doc(self);
        PyWordWriter out(self, PyWordWriter::Route::doc_only);
        cache::HostRef paths = hold(cache_paths);
        return without_gil([&] { return output::create_docx_document(report, doc, out, text, paths); });
    });
}

void register_writers(py::module_ &m) {
    add_own_method(m, REPORT_DOCUMENT, "_create_hwp_document",
                   py::cpp_function(&create_hwp_document, py::name("_create_hwp_document"), py::arg("self"),
                                    py::arg("title"), py::arg("sections"), py::arg("cache_paths")));
    add_own_method(m, REPORT_DOCUMENT, "_create_docx_document",
                   py::cpp_function(&create_docx_document, py::name("_create_docx_document"), py::arg("self"),
                                    py::arg("title"), py::arg("sections"), py::arg("cache_paths")));
}

}  // namespace

PLANCRAFT_BINDING(97, register_writers);

}  // namespace plancraft::bind
