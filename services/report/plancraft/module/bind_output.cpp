// The doors of report assembly, saving, previews, the table of contents and
// the PDF writer (output/): methods of ZodOvizDocument.
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "services/report/plancraft/module/host_output.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/module/logged_failure.hpp"
#include "services/report/plancraft/module/registry.hpp"
#include "services/report/plancraft/output/assembly.hpp"
#include "services/report/plancraft/output/pdf_writer.hpp"
#include "services/report/plancraft/output/previews.hpp"
#include "services/report/plancraft/output/save.hpp"

namespace plancraft::bind {

namespace {

using common::py_util::without_gil;

// Carries Python calls on the report object over to the output layer. Arguments are checked or
// wrapped while the GIL is held, an adapter is built around self, and the output work then runs
// inside without_gil. Results turn into Python objects after that call has returned, when the GIL
// is held again. register_output attaches the functions to the class, and the binding line at the
// end hands register_output itself to the registry.
constexpr const char *REPORT_DOCUMENT = "ZodOvizDocument";

void create_document(py::object self, py::object sections, py::object business_info, py::object cache_paths) {
    translated([&] {
        PyReportObject report(self);
        PyReportDocument doc(self);
        // The three arguments get no type check here. They are wrapped before the GIL is released,
        // because the call below runs without it and must not touch the py::object parameters
        // directly.
        output::AssemblyArgs args{hold(sections), hold(business_info), hold(cache_paths)};
        without_gil([&] { output::create_document(report, doc, args); });
    });
}

py::object get_service_name(py::object self, py::object sections, py::object business_info) {
    return translated([&]() -> py::object {
        PyReportObject report(self);
        PyReportDocument doc(self);
        cache::HostRef all = hold(sections), info = hold(business_info);
        output::ServiceName name = without_gil([&] { return output::get_service_name(report, doc, all, info); });
        // A stored name wins over a text one: it goes back to the caller as the Python object held
        // for it, while text becomes a new str. With neither set the result is None.
        if (name.stored) return held(*name.stored);
        if (name.text) return py::str(*name.text);
        return py::none();
    });
}

py::dict save(py::object self, py::object output_path) {
    // Checked outside translated, so a path that is not a str raises before an adapter is built.
    // The check's own result is dropped; the path that save receives comes from path_bytes.
    common::py_util::require_str(output_path, "output_path");
    std::string path = path_bytes(output_path);
    return translated([&] {
        PyReportObject report(self);
        PyReportDocument doc(self);
        output::SaveOutcome outcome = without_gil([&] { return output::save(report, doc, path); });
        return save_record(outcome);
    });
}

py::list generate_preview_images(py::object self, py::object document_path) {
    // The path is copied into a std::string, so the work done without the GIL reads no Python
    // object for it.
    std::string path = common::py_util::require_str(document_path, "document_path");
    return translated([&] {
        PyReportObject report(self);
        PyConverter converter;
        std::vector<std::string> images =
            without_gil([&] { return output::generate_preview_images(report, converter, path); });
        py::list out;
        for (const auto &image : images) out.append(py::str(image));
        return out;
    });
}

// Callers must still pass sections, since the registration gives it no default, but its value has
// no effect on the result.
void create_table_of_contents(py::object self, py::object /*sections: the outline maps decide*/) {
    translated([&] {
        PyReportObject report(self);
        PyReportDocument doc(self);
        without_gil([&] { output::create_table_of_contents(report, doc); });
    });
}

// As with the table of contents, sections is required by the signature and not read. title must be
// a str, cache_paths is wrapped without a check, and the returned bool is the writer's own answer.
bool create_pdf_document(py::object self, py::object title, py::object /*sections*/, py::object cache_paths) {
    std::string text = common::py_util::require_str(title, "title");
    return translated([&] {
        PyReportObject report(self);
        PyReportDocument doc(self);
        cache::HostRef paths = hold(cache_paths);
        return without_gil([&] { return output::create_pdf_document(report, doc, text, paths); });
    });
}

// The py::arg names are the keywords Python callers may use, so renaming one breaks calls by
// keyword. Arguments with py::none() as default may be left out, and the functions then wrap None
// like any other value.
void register_output(py::module_ &m) {
    add_own_method(m, REPORT_DOCUMENT, "create_document",
                   py::cpp_function(&create_document, py::name("create_document"), py::arg("self"), py::arg("sections"),
                                    py::arg("business_info") = py::none(), py::arg("cache_paths") = py::none()));
    add_method(m, REPORT_DOCUMENT, "_get_service_name",
               py::cpp_function(&get_service_name, py::name("_get_service_name"), py::arg("self"), py::arg("sections"),
                                py::arg("business_info") = py::none()));
    add_own_method(m, REPORT_DOCUMENT, "save",
                   py::cpp_function(&save, py::name("save"), py::arg("self"), py::arg("output_path")));
    add_method(m, REPORT_DOCUMENT, "_generate_preview_images",
               py::cpp_function(&generate_preview_images, py::name("_generate_preview_images"), py::arg("self"),
                                py::arg("document_path")));
    add_method(m, REPORT_DOCUMENT, "create_table_of_contents",
               py::cpp_function(&create_table_of_contents, py::name("create_table_of_contents"), py::arg("self"),
                                py::arg("sections")));
    add_own_method(m, REPORT_DOCUMENT, "_create_pdf_document",
                   py::cpp_function(&create_pdf_document, py::name("_create_pdf_document"), py::arg("self"),
                                    py::arg("title"), py::arg("sections"), py::arg("cache_paths")));
}

}  // namespace

PLANCRAFT_BINDING(96, register_output);

}  // namespace plancraft::bind
