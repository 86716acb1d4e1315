// The doors of the HWPX and DOCX writers (output/hwpx_writer.*,
// output/docx_writer.*): methods of ZodOvizDocument.
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "services/report/plancraft/module/host_output.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/module/logged_failure.hpp"
#include "services/report/plancraft/module/registry.hpp"
#include "services/report/plancraft/output/docx_writer.hpp"
#include "services/report/plancraft/output/hwpx_writer.hpp"

namespace plancraft::bind {

namespace {

using common::py_util::without_gil;

// Both writers are registered on this class, so their self is a document or an instance of a
// subclass.
constexpr const char *REPORT_DOCUMENT = "ZodOvizDocument";

// One writer's door: `write` runs on the document's ports without the GIL.
template <class Write>
bool word_walk(py::object self, py::object title, py::object cache_paths, Write write) {
    // The title is checked before the translated block, so a wrong type raises directly and no
    // port is built.
    std::string text = common::py_util::require_str(title, "title");
    return translated([&] {
        // The two ports and the held cache_paths belong to the outer lambda, not the unlocked one.
        // They are therefore created and released with the GIL held, and the writer only borrows
        // them by reference.
        PyReportObject report(self);
        PyReportDocument doc(self);
        cache::HostRef paths = hold(cache_paths);
        return without_gil([&] { return write(report, doc, text, paths); });
    });
}

// sections is accepted but not read: the writer works from the title, the document's ports and
// cache_paths. It has no default, so callers must still pass something in its place.
bool create_hwp_document(py::object self, py::object title, py::object /*sections*/, py::object cache_paths) {
    return word_walk(self, title, cache_paths, [](auto &report, auto &doc, const auto &text, const auto &paths) {
        // The writer port is fetched from the document inside the lambda, hence already without
        // the GIL.
        return output::create_hwp_document(report, doc, doc.hwpx_writer(), text, paths);
    });
}

// Takes the same route as the HWPX door and differs only in the writer port and the output
// function, so a change to locking or error handling belongs in word_walk.
bool create_docx_document(py::object self, py::object title, py::object /*sections*/, py::object cache_paths) {
    return word_walk(self, title, cache_paths, [](auto &report, auto &doc, const auto &text, const auto &paths) {
        return output::create_docx_document(report, doc, doc.docx_writer(), text, paths);
    });
}

// Argument names are fixed here for keyword callers, including the unread sections.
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
