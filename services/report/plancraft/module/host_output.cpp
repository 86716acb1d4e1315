/*
 * Lets the C++ document assembly drive Python writers, the report object and the PDF converter:
 * port methods wrap their Python work in call_python, so their callers need not hold the GIL.
 * create_document_on and save_on are the ways in. They ask method_is_own whether the instance
 * still carries the bound method; if so they build DocumentPorts and run the C++ assembly over
 * them, otherwise they call the replacement through Python. That test rests on a table which
 * add_own_method fills while the module is bound. PyConverter keeps state between calls: open
 * comes first, then convert_to_pdf, whose stored answer convert_pdf_to_images and remove_pdf work
 * on.
 */
#include "services/report/plancraft/module/host_output.hpp"

#include <string_view>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/value.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/module/registry.hpp"
#include "services/report/plancraft/output/assembly.hpp"

namespace plancraft::bind {

using common::py_util::call_python;
using common::py_util::truthy;

// Numeric-looking cells stay text: a cell "007" reaches the writer as the str "007", not as a
// number. Needs the GIL, which add_table holds when it calls this.
py::list cell_list(const output::CsvRecord &row) {
    py::list out;
    for (const auto &cell : row) out.append(py::str(cell));
    return out;
}

namespace {

// import_cached is asked at each use, so no Python object is held in a C++ static here. The caller
// must hold the GIL.
py::object host_os() { return common::py_util::import_cached("os"); }

py::object host_path(const std::string &path) {
    return common::py_util::import_cached("pathlib").attr("Path")(path_str(path));
}

// A path value a host method answered, as the file system's bytes.
std::string answered_path(const py::object &value) { return path_bytes(host_os().attr("fspath")(value)); }

}  // namespace

// ---- writers ------------------------------------------------------------------

py::object PyWriter::target() const { return self_.attr(attribute_); }

// target() reads the writer attribute from the report object again at each call, so a writer
// assigned to that attribute later is the one that gets the call. The same holds for the writer
// methods below.
void PyWriter::set_header(const std::string &text, const char *align) {
    call_python([&] { target().attr("set_header")(py::str(text), py::arg("align") = align); });
}

void PyWriter::set_footer(const std::string &text, const char *align) {
    call_python([&] { target().attr("set_footer")(py::str(text), py::arg("align") = align); });
}

void PyWriter::add_heading(const std::string &text, int level) {
    call_python([&] { target().attr("add_heading")(py::str(text), py::arg("level") = level); });
}

void PyWriter::add_tooltip(const std::string &text) {
    call_python([&] { target().attr("add_tooltip")(py::str(text)); });
}

void PyWriter::add_spacing(int amount) {
    call_python([&] { target().attr("add_spacing")(amount); });
}

void PyWriter::add_paragraph(const std::string &text) {
    call_python([&] { target().attr("add_paragraph")(py::str(text)); });
}

// A caption has no writer method of its own: it goes out as a centred paragraph of font size 10.
void PyWriter::add_caption(const std::string &text) {
    call_python(
        [&] { target().attr("add_paragraph")(py::str(text), py::arg("font_size") = 10, py::arg("align") = "center"); });
}

void PyWriter::add_image(const std::string &path) {
    call_python([&] { target().attr("add_image")(path_str(path)); });
}

// Cells are copied into fresh Python lists, so the writer may change them without touching `data`.
// Data and header go by keyword, which ties this call to the writer's parameter names, not their
// order.
void PyWriter::add_table(const std::vector<output::CsvRecord> &data, const output::CsvRecord &header, bool borderless) {
    call_python([&] {
        py::list rows;
        for (const auto &row : data) rows.append(cell_list(row));
        if (!borderless) {
            target().attr("add_table")(py::arg("data") = rows, py::arg("header") = cell_list(header));
            return;
        }
        // The options nest one level: {"style": {"borderFillIDRef": "1", ...}}. The ids are
        // strings, not ints. The bordered call above leaves `options` out altogether, so the
        // writer's own default applies there.
        py::dict style;
        for (const char *key : {"borderFillIDRef", "cellBorderFillIDRef", "headerFillIDRef"}) style[key] = "1";
        py::dict no_border_style;
        no_border_style["style"] = style;
        target().attr("add_table")(py::arg("data") = rows, py::arg("header") = cell_list(header),
                                   py::arg("options") = no_border_style);
    });
}

void PyWriter::add_page_break() {
    call_python([&] { target().attr("add_page_break")(); });
}

// The include_toc keyword is passed in the pdf case alone; a writer reached with pdf false need
// not accept it.
void PyWriter::save(const std::string &path, bool pdf) {
    call_python([&] {
        if (pdf)
            target().attr("save")(path_str(path), py::arg("include_toc") = false);
        else
            target().attr("save")(path_str(path));
    });
}

// ---- the report document ------------------------------------------------------------

PyReportDocument::PyReportDocument(py::object self)
    : self_(std::move(self)),
      doc_(self_, "doc"),
      secondary_(self_, "secondary_doc"),
      hwpx_(self_, PyWordWriter::Route::through_documents),
      docx_(self_, PyWordWriter::Route::doc_only),
      deck_(self_) {}

PyReportDocument::~PyReportDocument() {
    // Members are destroyed after this body, when the guard has already let go of the GIL.
    // Emptying self_ here makes the reference drop happen under the GIL and leaves the member's
    // own destructor nothing to release.
    py::gil_scoped_acquire gil;
    self_ = py::object();
}

std::string PyReportDocument::text_of(const cache::HostRef &value) {
    return call_python([&] { return common::py_util::text_of(held(value)); });
}

// A missing `doc` attribute and one set to None both answer false, so this can be asked before
// initialize_document without raising.
bool PyReportDocument::has_writer() {
    return call_python([&] { return !py::getattr(self_, "doc", py::none()).is_none(); });
}

void PyReportDocument::initialize_document() {
    call_python([&] { self_.attr("_initialize_document")(); });
}

std::optional<std::string> PyReportDocument::service_title(const cache::HostRef &sections,
                                                           const cache::HostRef &business_info) {
    return call_python([&]() -> std::optional<std::string> {
        py::object name = self_.attr("_get_service_name")(held(sections), held(business_info));
        // None and "" both count as no title, so the caller sees one absent case and not an empty
        // string.
        if (!truthy(name)) return std::nullopt;
        return common::py_util::text_of(name);
    });
}

std::optional<cache::HostRef> PyReportDocument::business_value(const cache::HostRef &business_info, const char *key) {
    return call_python([&]() -> std::optional<cache::HostRef> {
        py::object info = held(business_info);
        // None or an empty mapping is treated like a missing key. A key that is present with the
        // value None still returns a filled optional, so callers can tell the two apart.
        if (!truthy(info) || !info.contains(py::str(key))) return std::nullopt;
        return hold(info[py::str(key)]);
    });
}

// Reads sections["executive_summary"]["business_overview"], and a missing key at either level
// gives nullopt. A non-dict overview is turned into text as it stands; a dict gives its "content",
// where a missing entry yields "" and not nullopt. Unlike business_value there is no check for
// None, so `sections` must be a real mapping.
std::optional<std::string> PyReportDocument::overview_text(const cache::HostRef &sections) {
    return call_python([&]() -> std::optional<std::string> {
        py::object all = held(sections);
        if (!all.contains(py::str("executive_summary"))) return std::nullopt;
        py::object summary = all[py::str("executive_summary")];
        if (!summary.contains(py::str("business_overview"))) return std::nullopt;
        py::object overview = summary[py::str("business_overview")];
        if (!PyDict_Check(overview.ptr())) return common::py_util::text_of(overview);
        py::object content = overview.attr("get")("content", "");
        // The first line is cut with str methods: anything else has none.
        if (!PyUnicode_Check(content.ptr()))
            throw common::TypeError("'" + common::py_util::type_name(content) + "' object has no attribute 'split'");
        return common::py_util::text_of(content);
    });
}

std::optional<std::string> PyReportDocument::metadata_path(const cache::HostRef &cache_paths) {
    return call_python([&]() -> std::optional<std::string> {
        py::object paths = held(cache_paths);
        // No cache paths at all and paths without a "metadata" entry both mean there is no path.
        // The entry may be a str or a pathlib.Path, since os.fspath accepts both.
        if (!truthy(paths) || !paths.contains(py::str("metadata"))) return std::nullopt;
        return answered_path(paths[py::str("metadata")]);
    });
}

void PyReportDocument::set_summary(const cache::HostRef &value) {
    call_python([&] { self_.attr("executive_summary") = held(value); });
}

void PyReportDocument::set_summary_json(const common::Value *value) {
    call_python([&] {
        // A null `value` is stored as Python None. The explicit py::object gives both branches of
        // the conditional one type.
        self_.attr("executive_summary") = value ? common::py_value::to_python(*value) : py::object(py::none());
    });
}

// Subclasses count as their base writer, and the first match in this order wins. `type_name` is
// written just for WriterKind::other; for the known kinds the caller's string is left untouched.
output::WriterKind PyReportDocument::writer_kind(std::string &type_name) {
    return call_python([&] {
        py::object doc = self_.attr("doc");
        py::module_ pkg = package();
        if (py::isinstance(doc, pkg.attr("HWPDocument"))) return output::WriterKind::hwp;
        if (py::isinstance(doc, pkg.attr("PDFDocument"))) return output::WriterKind::pdf;
        if (py::isinstance(doc, pkg.attr("DOCXDocument"))) return output::WriterKind::docx;
        if (py::isinstance(doc, pkg.attr("PPTXGenerator"))) return output::WriterKind::pptx;
        type_name = common::py_util::type_name(doc);
        return output::WriterKind::other;
    });
}

bool PyReportDocument::method_is_own(const char *method) {
    // The bind:: prefix is required: the member of the same name hides the free function, and
    // without it the call would not resolve to the two-argument one.
    return call_python([&] { return bind::method_is_own(self_, method); });
}

void PyReportDocument::run_writer(const char *method, const std::string &title, const cache::HostRef &sections,
                                  const cache::HostRef &cache_paths) {
    // The method is looked up by name on the instance, so an override in a subclass or on the
    // object itself is what runs.
    call_python([&] { self_.attr(method)(py::str(title), held(sections), held(cache_paths)); });
}

std::string PyReportDocument::absolute_path(const std::string &path) {
    return call_python([&] { return answered_path(self_.attr("_ensure_absolute_path")(path_str(path))); });
}

void PyReportDocument::make_folders(const std::string &folder) {
    call_python([&] { package().attr("BaseServiceClient").attr("safe_makedirs")(path_str(folder)); });
}

bool PyReportDocument::output_format_is(const char *format) {
    return call_python([&] {
        py::object value = self_.attr("output_format");
        // The type check comes first so that None or another non-string answers false without
        // running that value's own comparison.
        return PyUnicode_Check(value.ptr()) && value.equal(py::str(format));
    });
}

cache::HostRef PyReportDocument::output_format() {
    return call_python([&] { return hold(self_.attr("output_format")); });
}

bool PyReportDocument::has_companion() {
    // Here the attribute must exist: unlike has_writer, a missing `secondary_doc` raises
    // AttributeError.
    return call_python([&] { return truthy(self_.attr("secondary_doc")); });
}

// Tells three cases apart: no attribute (the deck is returned as constructed), an attribute whose
// value is empty or names no existing file (present and shown, not usable), and an existing file
// (usable, with path set).
output::GeneratedDeck PyReportDocument::generated_deck() {
    return call_python([&] {
        output::GeneratedDeck deck;
        if (!py::hasattr(self_, "_pptx_generated_path")) return deck;
        py::object value = self_.attr("_pptx_generated_path");
        deck.present = true;
        deck.shown = common::py_util::text_of(value);
        // Truthiness is tested before os.path.exists, which raises TypeError for None. A value of
        // None therefore ends as present but not usable.
        deck.usable = truthy(value) && truthy(host_os().attr("path").attr("exists")(value));
        if (deck.usable) deck.path = answered_path(value);
        return deck;
    });
}

void PyReportDocument::drop_generated_deck() {
    // Deleting an attribute that is not there raises AttributeError, so this belongs after
    // generated_deck has reported one as present.
    call_python([&] { py::delattr(self_, "_pptx_generated_path"); });
}

void PyReportDocument::copy_file(const std::string &from, const std::string &to) {
    // copy2 replaces an existing destination file and also tries to carry over metadata such as
    // the modification time.
    call_python([&] { common::py_util::import_cached("shutil").attr("copy2")(path_str(from), path_str(to)); });
}

bool PyReportDocument::page_breaks_enabled() {
    return call_python([&] { return truthy(self_.attr("enable_pagebreak")); });
}

bool PyReportDocument::template_hides(const cache::HostRef &section, const cache::HostRef &subsection) {
    return call_python([&] {
        // An unknown section falls back to an empty dict and an unknown subsection to None. None
        // fails the isinstance test, so both answer false without a KeyError, and requires_hide is
        // read from a SectionConfig alone.
        py::object entries = self_.attr("templates").attr("get")(held(section), py::dict());
        py::object config = entries.attr("get")(held(subsection));
        return py::isinstance(config, package().attr("SectionConfig")) && truthy(config.attr("requires_hide"));
    });
}

// ---- the converter ---------------------------------------------------------------------

PyConverter::~PyConverter() {
    // Both references must be dropped while the GIL is held; the members' own destructors run
    // after the guard is gone and then find nothing to release.
    py::gil_scoped_acquire gil;
    converter_ = py::object();
    pdf_answer_ = py::object();
}

void PyConverter::open() {
    call_python([&] {
        // The report module's file stands at services/report/plancraft: two
        // levels up is the folder that holds the platform's modules.
        std::string package_file = common::py_util::text_of(package().attr("__file__"));
        // For /srv/services/report/plancraft/__init__.py this gives
        // /srv/services/report/plancraft, and the next line climbs two levels to /srv/services.
        // abspath comes first because a relative __file__ might not have enough levels to climb.
        std::string module_file = common::paths::dirname(common::paths::abspath(package_file));
        std::string services = common::paths::dirname(common::paths::dirname(module_file));
        py::list sys_path = common::py_util::import_cached("sys").attr("path");
        // The folder has to be on sys.path before the import below. The change outlives this
        // object and affects the whole interpreter, so the membership test keeps repeated opens
        // from adding the folder again.
        if (!sys_path.contains(py::str(services))) sys_path.insert(0, py::str(services));
        py::module_ host = py::module_::import("document_converter");
        converter_ = host.attr("get_converter")();
    });
}

std::optional<std::string> PyConverter::convert_to_pdf(const std::string &document_path,
                                                       const std::string &preview_folder) {
    return call_python([&]() -> std::optional<std::string> {
        // The raw answer is kept, not the text returned here, because the later steps hand it back
        // to Python. A second conversion overwrites it, so finish with one PDF before converting
        // the next.
        pdf_answer_ = converter_.attr("convert_to_pdf")(path_str(document_path), host_path(preview_folder));
        if (!truthy(pdf_answer_)) return std::nullopt;
        py::object pdf_path = common::py_util::import_cached("pathlib").attr("Path")(pdf_answer_);
        return common::py_util::text_of(pdf_path);
    });
}

// Needs a convert_to_pdf that returned a path: Path(None) raises TypeError. The result holds bare
// file names in the converter's order, so "/tmp/preview/p1.png" comes back as "p1.png" and the
// caller must join it with the folder again. No images gives an empty vector.
std::vector<std::string> PyConverter::convert_pdf_to_images(const std::string &preview_folder) {
    return call_python([&] {
        py::object pdf_path = common::py_util::import_cached("pathlib").attr("Path")(pdf_answer_);
        py::object images =
            converter_.attr("_convert_pdf_to_images")(pdf_path, host_path(preview_folder), py::arg("dpi") = 150);
        std::vector<std::string> names;
        if (!truthy(images)) return names;
        for (auto image : images)
            names.push_back(
                common::py_util::text_of(common::py_util::import_cached("pathlib").attr("Path")(image).attr("name")));
        return names;
    });
}

void PyConverter::remove_pdf() {
    call_python([&] {
        try {
            host_os().attr("remove")(pdf_answer_);
        } catch (py::error_already_set &e) {
            // Removal is best effort: an ordinary failure such as FileNotFoundError is swallowed.
            // KeyboardInterrupt does not derive from Exception and is passed on, as is whatever
            // is_interrupt recognises, so that stopping the work is not lost here.
            if (!e.matches(PyExc_Exception) || common::py_util::is_interrupt(e)) throw;
        }
    });
}

// ---- the methods C++ calls by name ---------------------------------------------------

namespace {

struct OwnMethod {
    const char *name;
    PyObject *function;  // the bound function; a reference kept for the interpreter's life
};

// Filled while the module's binding groups run (once, with the GIL), read with the GIL.
OwnMethod g_own_methods[] = {
    {"create_document", nullptr},          {"save", nullptr},
    {"_create_hwp_document", nullptr},     {"_create_pdf_document", nullptr},
    {"_create_docx_document", nullptr},    {"_create_pptx_document", nullptr},
    {"_create_pptx_document_v2", nullptr},
};

OwnMethod *own_method(const char *name) {
    // Comparing through string_view matches the characters; comparing the const char pointers
    // would depend on where each literal is stored. An unlisted name gives nullptr.
    for (auto &own : g_own_methods)
        if (std::string_view(own.name) == name) return &own;
    return nullptr;
}

}  // namespace

// A method bound this way needs a row in g_own_methods first, otherwise the logic_error stops the
// binding. Rows are found by method name alone; `cls` plays no part in the lookup.
void add_own_method(py::module_ &m, const char *cls, const char *name, const py::cpp_function &fn) {
    add_method(m, cls, name, fn);
    OwnMethod *own = own_method(name);
    if (!own) throw std::logic_error(std::string("no own method row for ") + name);
    // The table holds a raw pointer, so the extra reference keeps the function alive after the
    // caller's `fn` is gone.
    own->function = fn.inc_ref().ptr();
}

// A name without a row answers false, which sends callers down the Python route.
bool method_is_own(py::handle self, const char *name) {
    OwnMethod *own = own_method(name);
    return own && common::py_util::is_own_method(self, name, own->function);
}

// Must run with the GIL held, since it builds Python objects. The companion keys are left out when
// there is nothing to report, not set to None, so readers have to test for the key. Path and error
// are checked independently of each other.
py::dict save_record(const output::SaveOutcome &outcome) {
    py::dict result, primary;
    primary["path"] = path_str(outcome.primary_path);
    primary["format"] = held(outcome.primary_format);
    result["primary_file"] = primary;
    if (outcome.companion_path) {
        py::dict companion;
        companion["path"] = path_str(*outcome.companion_path);
        companion["format"] = "pdf";
        companion["size"] = outcome.companion_size;
        result["companion_file"] = companion;
    }
    if (outcome.companion_error) result["companion_file_error"] = py::str(*outcome.companion_error);
    return result;
}

namespace {

// The report object and document ports over `self`, made with the GIL (each
// takes it again to drop its reference).
struct DocumentPorts {
    explicit DocumentPorts(const cache::HostRef &self)
        : report(call_python([&] { return std::make_unique<PyReportObject>(held(self)); })),
          doc(call_python([&] { return std::make_unique<PyReportDocument>(held(self)); })) {}
    std::unique_ptr<PyReportObject> report;
    std::unique_ptr<PyReportDocument> doc;
};

}  // namespace

void create_document_on(const cache::HostRef &self, const cache::HostRef &sections, const cache::HostRef &business_info,
                        const cache::HostRef &cache_paths) {
    // The check and the work are separate call_python calls, so the C++ assembly below does not
    // run inside one long call. A replacement's return value is dropped.
    if (!call_python([&] { return method_is_own(held(self), "create_document"); })) {
        call_python(
            [&] { held(self).attr("create_document")(held(sections), held(business_info), held(cache_paths)); });
        return;
    }
    DocumentPorts ports(self);
    output::create_document(*ports.report, *ports.doc, {sections, business_info, cache_paths});
}

cache::HostRef save_on(const cache::HostRef &self, const cache::HostRef &output_path) {
    // An empty optional means `save` has been replaced on this instance. The str check applies to
    // the bound method alone; a replacement receives output_path as the caller gave it and may
    // accept other types.
    std::optional<std::string> own_path = call_python([&]() -> std::optional<std::string> {
        if (!method_is_own(held(self), "save")) return std::nullopt;
        common::py_util::require_str(held(output_path), "output_path");
        return path_bytes(held(output_path));
    });
    if (!own_path) return call_python([&] { return hold(held(self).attr("save")(held(output_path))); });
    DocumentPorts ports(self);
    output::SaveOutcome outcome = output::save(*ports.report, *ports.doc, *own_path);
    // Back in call_python because the outcome is plain C++ data and turning it into the result
    // dict needs the GIL. A replaced `save` has its own answer returned unchanged, so that one
    // need not have this shape.
    return call_python([&] { return hold(save_record(outcome)); });
}

}  // namespace plancraft::bind
