// ZodOvizDocument's construction and writer objects, and the folder helper of
// BaseServiceClient that construction uses. The writers are the host's
// classes, looked up in the module's namespace at call time; which writer a
// format takes is setup/output_formats.cpp's.
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "services/report/plancraft/module/chart_labels.hpp"
#include "services/report/plancraft/module/load.hpp"
#include "services/report/plancraft/module/logged_failure.hpp"
#include "services/report/plancraft/module/registry.hpp"
#include "services/report/plancraft/setup/job_identity.hpp"
#include "services/report/plancraft/setup/output_formats.hpp"

namespace plancraft::bind {

namespace {

// Sets up a report document from Python: the logger, the writer objects, the cache folder, the
// templates and the section orders. document_init drives this and calls its helpers through Python
// attributes, so replaced methods take effect. initialize_document stores the main writer in doc
// and, where asked for, a companion PDF writer in secondary_doc. add_content_to_documents later
// sends each writer call to both, and only the main writer's errors reach the caller.
constexpr const char *DOCUMENT_CLASS = "ZodOvizDocument";

py::object module_global(const char *name) { return package().attr(name); }

// Returns true for a folder that already exists too, because of exist_ok. An ordinary failure is
// logged and becomes false, so callers that care must check the result.
bool safe_makedirs(py::object path_obj) {
    std::string path = common::py_util::require_str(path_obj, "path");
    try {
        common::py_util::import_cached("os").attr("makedirs")(path_obj, py::arg("exist_ok") = true);
        return true;
    } catch (py::error_already_set &e) {
        // Interrupts and errors outside Exception, such as SystemExit, must pass through; catching
        // them would keep the program from stopping.
        if (common::py_util::is_interrupt(e) || !e.matches(PyExc_Exception)) throw;
        common::py_util::import_cached("logging")
            .attr("getLogger")(package_name())
            .attr("error")("디렉토리 생성 실패: " + path + " - " + common::py_util::str_of(e.value()));
        return false;
    }
}

void initialize_document(py::object self) {
    logged_failure(self, "문서 초기화 실패: ", [&] {
        py::object format = self.attr("output_format");
        std::optional<std::string> name;
        // name stays empty when the format is not a str, while the text form is passed along in
        // either case.
        if (PyUnicode_Check(format.ptr())) name = common::py_util::text_of(format);
        setup::OutputFormat kind = setup::output_format_of(name, common::py_util::text_of(format));
        switch (kind) {
            case setup::OutputFormat::hwpx:
                self.attr("doc") = module_global("HWPDocument")();
                break;
            case setup::OutputFormat::pdf:
                self.attr("doc") = module_global("PDFDocument")();
                break;
            case setup::OutputFormat::docx:
                self.attr("doc") = module_global("DOCXDocument")();
                break;
            case setup::OutputFormat::pptx:
                self.attr("doc") = module_global("PPTXGenerator")(py::arg("aspect_ratio") =
                                                                      module_global("AspectRatio").attr("RATIO_4_3"));
                break;
        }
        // Needs both a format that takes a companion and a truthy flag. Otherwise secondary_doc
        // keeps the None that document_init put there, which add_content_to_documents tests for.
        if (setup::takes_companion_pdf(kind) && common::py_util::truthy(self.attr("generate_companion_pdf"))) {
            self.attr("secondary_doc") = module_global("PDFDocument")();
            self.attr("logger").attr("info")("Companion PDF 문서 초기화됨");
        }
    });
}

void add_content_to_documents(py::object self, py::object method_name, py::args args, py::kwargs kwargs) {
    std::string name = common::py_util::require_str(method_name, "method_name");
    // The main writer goes first and outside the try: if it raises, the error reaches the caller
    // and the secondary writer is not called.
    self.attr("doc").attr(method_name)(*args, **kwargs);
    py::object secondary = self.attr("secondary_doc");
    if (secondary.is_none()) return;
    try {
        // The same argument objects are used again, so a change the main writer makes to a mutable
        // argument is seen here as well.
        secondary.attr(method_name)(*args, **kwargs);
    } catch (py::error_already_set &e) {
        // An ordinary failure of the secondary writer is only logged, so the companion may lack
        // content that the main document has.
        if (common::py_util::is_interrupt(e) || !e.matches(PyExc_Exception)) throw;
        self.attr("logger").attr("warning")("Secondary 문서 " + name + " 실패: " + common::py_util::str_of(e.value()));
    }
}

void document_init(py::object self, py::object output_format, py::object logger, py::object generate_companion_pdf) {
    common::py_util::require_str(output_format, "output_format");
    // Set before the steps below, since initialize_document logs through self.logger. A falsy
    // logger is replaced by the one named plancraft_default, not by the package's logger that
    // safe_makedirs uses.
    self.attr("logger") = common::py_util::truthy(logger)
                              ? logger
                              : common::py_util::import_cached("logging").attr("getLogger")("plancraft_default");
    self.attr("output_format") = output_format;
    self.attr("generate_companion_pdf") = generate_companion_pdf;
    // These resets must come before _initialize_document, or they would wipe out the writers it
    // stores in doc and secondary_doc.
    for (const char *name : {"doc", "secondary_doc", "output_dir", "executive_summary", "templates"})
        self.attr(name) = py::none();
    self.attr("section_order") = py::dict();
    self.attr("subsection_order") = py::dict();
    self.attr("usage_tracker") = module_global("UsageTracker")();
    self.attr("enable_pagebreak") = true;
    // Reads output_format and generate_companion_pdf, so both must be set by now.
    self.attr("_initialize_document")();
    // An instance attribute with its own dict, so edits to it stay with this document.
    self.attr("CHART_LABEL_MAPPING") = chart_label_mapping();
    std::string cache_root = setup::report_cache_root();
    self.attr("base_cache_dir") = cache_root;
    // The bool is not looked at, so construction goes on even when the folder could not be made.
    module_global("BaseServiceClient").attr("safe_makedirs")(cache_root);
    self.attr("templates") = self.attr("_load_section_templates")();

    py::object loaded = self.attr("load_prompt_templates")();
    // Missing metadata, or metadata without a section_order, leaves an empty dict rather than
    // raising.
    py::object metadata = loaded.attr("get")("_metadata", py::dict());
    self.attr("section_order") = metadata.attr("get")("section_order", py::dict());
    py::dict subsection_order;
    for (auto item : loaded.attr("items")()) {
        py::object value = item[py::int_(1)];
        // Only dict entries with an _order key are taken. {"Intro": {"_order": x}, "Notes":
        // "text"} gives {"Intro": x}; Notes is skipped because it is not a dict.
        if (PyDict_Check(value.ptr()) && value.contains("_order"))
            subsection_order[item[py::int_(0)]] = value["_order"];
    }
    self.attr("subsection_order") = subsection_order;
}

void register_document(py::module_ &m) {
    // Registered as a static method, so the function takes the path as its first argument and no
    // self.
    add_method(
        m, "BaseServiceClient", "safe_makedirs",
        py::cpp_function(&safe_makedirs, py::name("safe_makedirs"), py::arg("path"), py::doc("안전한 디렉토리 생성")),
        MethodKind::static_method);
    // Named __init for pybind11's sake, as a function called __init__ would be handled as the
    // constructor of a bound C++ type.
    add_method(m, DOCUMENT_CLASS, "__init__",
               py::cpp_function(&document_init, py::name("__init"), py::arg("self"), py::arg("output_format") = "pdf",
                                py::arg("logger") = py::none(), py::arg("generate_companion_pdf") = false));
    add_method(m, DOCUMENT_CLASS, "_initialize_document",
               py::cpp_function(&initialize_document, py::name("_initialize_document"), py::arg("self")));
    // Only self and method_name are declared; pybind11 gathers the remaining positional and
    // keyword arguments into args and kwargs.
    add_method(m, DOCUMENT_CLASS, "_add_content_to_documents",
               py::cpp_function(&add_content_to_documents, py::name("_add_content_to_documents"), py::arg("self"),
                                py::arg("method_name")));
}

}  // namespace

PLANCRAFT_BINDING(55, register_document);

}  // namespace plancraft::bind
