// The doors of the slide-deck builder (output/deck_*): methods of ZodOvizDocument.
#include "common/errors.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "services/report/plancraft/module/host_deck.hpp"
#include "services/report/plancraft/module/host_output.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/module/logged_failure.hpp"
#include "services/report/plancraft/module/registry.hpp"
#include "services/report/plancraft/output/deck_builder.hpp"

namespace plancraft::bind {

namespace {

using common::py_util::require_str;
using common::py_util::without_gil;

// Connects the slide-deck code in output to Python. Each method checks its text arguments, wraps
// self in the host adapters its step needs, runs the step without the GIL and converts the result
// once the GIL is held again. The subsection lookups load stored content, images and tables; other
// methods choose a layout, split text and build slide records, and the last two create the whole
// document and return a bool. Python objects that a step carries along travel as HostRef handles,
// made with hold and opened with held.
constexpr const char *DECK_DOCUMENT = "ZodOvizDocument";

py::object optional_path(const std::optional<std::string> &path) {
    // Both branches are cast to py::object because a str and a None have no common type for the
    // conditional.
    return path ? py::object(path_str(*path)) : py::object(py::none());
}

// None stands for a table that is absent; a table that is present but has no rows still goes
// through rows_to_python.
py::object optional_rows(const std::optional<std::vector<cache::CsvRecord>> &rows) {
    return rows ? py::object(rows_to_python(*rows)) : py::object(py::none());
}

// The five arguments of the subsection lookups, all str.
struct Lookup {
    // Checks the arguments in signature order, so the first wrong one is the one reported. The two
    // orders must be text as well: "1" is accepted, the int 1 is refused.
    Lookup(py::object self, py::object section_name, py::object subsection_name, py::object section_order,
           py::object subsection_order, py::object cache_dir) {
        (void)self;
        // Called for the check alone; the name itself is taken as a held object further down.
        require_str(section_name, "section_name");
        require_str(subsection_name, "subsection_name");
        std::string section = require_str(section_order, "section_order");
        std::string subsection = require_str(subsection_order, "subsection_order");
        require_str(cache_dir, "cache_dir");
        // Filled by position, so this list must follow the field order of SubsectionFiles: both
        // names, both orders, then the folder.
        files = {hold(section_name), hold(subsection_name), section, subsection, path_bytes(cache_dir)};
    }
    output::SubsectionFiles files;
};

py::str load_subsection_content(py::object self, py::object section_name, py::object subsection_name,
                                py::object section_order, py::object subsection_order, py::object cache_dir) {
    // The lookup is built outside translated and with the GIL held, since it reads Python strings;
    // after that the step needs only lookup.files.
    Lookup lookup(self, section_name, subsection_name, section_order, subsection_order, cache_dir);
    return translated([&] {
        PyReportObject report(self);
        PyReportDocument doc(self);
        // Only the inner call runs without the GIL. The py::str is created after the lambda
        // returns, when the GIL is held again.
        return py::str(without_gil([&] { return output::load_subsection_content(report, doc, lookup.files); }));
    });
}

py::object load_subsection_images(py::object self, py::object section_name, py::object subsection_name,
                                  py::object section_order, py::object subsection_order, py::object cache_dir) {
    Lookup lookup(self, section_name, subsection_name, section_order, subsection_order, cache_dir);
    return translated([&] {
        PyReportObject report(self);
        // A subsection without images gives None, not an empty string.
        return optional_path(without_gil([&] { return output::load_subsection_images(report, lookup.files); }));
    });
}

py::object load_subsection_table(py::object self, py::object section_name, py::object subsection_name,
                                 py::object section_order, py::object subsection_order, py::object cache_dir) {
    Lookup lookup(self, section_name, subsection_name, section_order, subsection_order, cache_dir);
    return translated([&] {
        PyReportObject report(self);
        // A subsection without a table gives None, which table_of below reads back as no table.
        return optional_rows(without_gil([&] { return output::load_subsection_table(report, lookup.files); }));
    });
}

// image_path and table_data as the layout choice and the slide records read them.
std::optional<std::string> image_of(py::handle image_path) {
    // None and falsy values such as "" both count as no image, the same test that
    // select_optimal_layout applies.
    if (image_path.is_none() || !common::py_util::truthy(image_path)) return std::nullopt;
    return path_bytes(image_path);
}

std::optional<std::vector<cache::CsvRecord>> table_of(py::handle table_data) {
    // Only None means no table. An empty list is still converted, unlike an empty image path,
    // which counts as missing.
    if (table_data.is_none()) return std::nullopt;
    return rows_from_python(table_data);
}

// Reduces the arguments to the text, an image flag and a table shape, and leaves the choice to
// output::select_optimal_layout.
py::str select_optimal_layout(py::object /*self*/, py::object subsection_title, py::object content,
                              py::object image_path, py::object table_data) {
    // The title is checked for its type but has no part in the choice.
    require_str(subsection_title, "subsection_title");
    std::string text = require_str(content, "content");
    output::TableShape shape;
    // The length test also guards the read of row 0 below. With None or an empty table, shape
    // keeps its defaults.
    if (!table_data.is_none() && py::len(table_data) > 0) {
        shape.present = true;
        // The first row is left out of the count as a heading row, and the columns are counted on
        // that row alone. A table of 5 rows whose first row has 3 cells gives rows 4 and cols 3.
        shape.rows = py::len(table_data) - 1;
        shape.cols = py::len(table_data[py::int_(0)]);
    }
    bool has_image = !image_path.is_none() && common::py_util::truthy(image_path);
    return py::str(output::select_optimal_layout(text, has_image, shape));
}

py::list split_text_into_chunks(py::object /*self*/, py::object text, py::object chunk_size) {
    std::string whole = require_str(text, "text");
    int64_t size = common::py_util::require_int(chunk_size, "chunk_size");
    // Must come before the cast to size_t, where a negative size such as -1 would turn into a huge
    // positive one.
    if (size < 1) throw py::value_error("chunk_size must be at least 1");
    std::vector<std::string> chunks =
        without_gil([&] { return output::split_text_into_chunks(whole, static_cast<size_t>(size)); });
    py::list out;
    for (const auto &chunk : chunks) out.append(py::str(chunk));
    return out;
}

// Makes the slide records of one subsection. All four arguments become C++ values first, so the
// work without the GIL does not touch the Python arguments.
py::list create_subsection_slides(py::object self, py::object subsection_title, py::object content,
                                  py::object image_path, py::object table_data) {
    std::string title = require_str(subsection_title, "subsection_title");
    std::string text = require_str(content, "content");
    std::optional<std::string> image = image_of(image_path);
    std::optional<std::vector<cache::CsvRecord>> table = table_of(table_data);
    return translated([&] {
        PyReportObject report(self);
        PySlideDeck deck(self);
        // The records are collected as handles while the GIL is released and put into a Python
        // list only after it is held again.
        std::vector<cache::HostRef> records = without_gil([&] {
            std::vector<cache::HostRef> out;
            // subsection_slides yields one set of fields per slide, and each set becomes one
            // record, so the list keeps the slide order.
            for (const auto &fields : output::subsection_slides(report, deck, title, text, image, table))
                out.push_back(output::make_slide_record(deck, fields));
            return out;
        });
        py::list out;
        for (const auto &record : records) out.append(held(record));
        return out;
    });
}

py::object get_pptx_subtitle(py::object self, py::object /*sections: not read*/) {
    // The return type is spelled out because the two results differ, a held object or a new str,
    // and both must leave as py::object.
    return translated([&]() -> py::object {
        PyReportDocument doc(self);
        PySlideDeck deck(self);
        std::optional<cache::HostRef> subtitle = without_gil([&] { return output::pptx_subtitle(doc, deck); });
        // With no subtitle the caller gets an empty str, so it does not have to handle None.
        return subtitle ? held(*subtitle) : py::str("");
    });
}

py::list collect_all_contents(py::object self, py::object title, py::object sections, py::object cache_dir,
                              py::object /*cache_paths: not read*/) {
    std::string text = require_str(title, "title");
    // Checked separately so that a wrong type is reported as cache_dir before path_bytes converts
    // it.
    require_str(cache_dir, "cache_dir");
    std::string folder = path_bytes(cache_dir);
    return translated([&] {
        PyReportObject report(self);
        PyReportDocument doc(self);
        PySlideDeck deck(self);
        // sections is held before the GIL is released, as taking a reference to a Python object
        // needs the GIL.
        cache::HostRef all = hold(sections);
        std::vector<cache::HostRef> records =
            without_gil([&] { return output::collect_all_contents(report, doc, deck, text, all, folder); });
        py::list out;
        for (const auto &record : records) out.append(held(record));
        return out;
    });
}

// Passes both sections and cache_paths to the step, whereas create_pptx_document below passes only
// cache_paths. The bool is the step's own result.
bool create_pptx_document_v2(py::object self, py::object title, py::object sections, py::object cache_paths) {
    std::string text = require_str(title, "title");
    return translated([&] {
        PyReportObject report(self);
        PyReportDocument doc(self);
        PySlideDeck deck(self);
        // Both objects are held while the GIL is still owned; the step receives the handles, not
        // the Python arguments.
        cache::HostRef all = hold(sections), paths = hold(cache_paths);
        return without_gil([&] { return output::create_pptx_document_v2(report, doc, deck, text, all, paths); });
    });
}

// Takes sections to keep the same signature as the v2 method but does not read it.
bool create_pptx_document(py::object self, py::object title, py::object /*sections*/, py::object cache_paths) {
    std::string text = require_str(title, "title");
    return translated([&] {
        PyReportObject report(self);
        PyReportDocument doc(self);
        PySlideDeck deck(self);
        cache::HostRef paths = hold(cache_paths);
        return without_gil([&] { return output::create_pptx_document(report, doc, deck, text, paths); });
    });
}

void register_deck(py::module_ &m) {
    // Registers the three lookups under one argument list. fn is generic because their return
    // types differ: the content lookup returns a str, the others an object that may be None.
    auto lookup = [&](const char *name, auto fn) {
        add_method(
            m, DECK_DOCUMENT, name,
            py::cpp_function(fn, py::name(name), py::arg("self"), py::arg("section_name"), py::arg("subsection_name"),
                             py::arg("section_order"), py::arg("subsection_order"), py::arg("cache_dir")));
    };
    lookup("_load_subsection_content", &load_subsection_content);
    lookup("_load_subsection_images", &load_subsection_images);
    lookup("_load_subsection_table", &load_subsection_table);
    add_method(m, DECK_DOCUMENT, "_select_optimal_layout",
               py::cpp_function(&select_optimal_layout, py::name("_select_optimal_layout"), py::arg("self"),
                                py::arg("subsection_title"), py::arg("content"), py::arg("image_path"),
                                py::arg("table_data")));
    // chunk_size falls back to 1000 when omitted, so the range check in the function matters only
    // for explicit values.
    add_method(m, DECK_DOCUMENT, "_split_text_into_chunks",
               py::cpp_function(&split_text_into_chunks, py::name("_split_text_into_chunks"), py::arg("self"),
                                py::arg("text"), py::arg("chunk_size") = 1000));
    add_method(m, DECK_DOCUMENT, "_create_subsection_slides",
               py::cpp_function(&create_subsection_slides, py::name("_create_subsection_slides"), py::arg("self"),
                                py::arg("subsection_title"), py::arg("content"), py::arg("image_path"),
                                py::arg("table_data")));
    add_method(
        m, DECK_DOCUMENT, "_get_pptx_subtitle",
        py::cpp_function(&get_pptx_subtitle, py::name("_get_pptx_subtitle"), py::arg("self"), py::arg("sections")));
    add_method(m, DECK_DOCUMENT, "_collect_all_contents_for_pptx",
               py::cpp_function(&collect_all_contents, py::name("_collect_all_contents_for_pptx"), py::arg("self"),
                                py::arg("title"), py::arg("sections"), py::arg("cache_dir"), py::arg("cache_paths")));
    add_own_method(m, DECK_DOCUMENT, "_create_pptx_document_v2",
                   py::cpp_function(&create_pptx_document_v2, py::name("_create_pptx_document_v2"), py::arg("self"),
                                    py::arg("title"), py::arg("sections"), py::arg("cache_paths")));
    add_own_method(m, DECK_DOCUMENT, "_create_pptx_document",
                   py::cpp_function(&create_pptx_document, py::name("_create_pptx_document"), py::arg("self"),
                                    py::arg("title"), py::arg("sections"), py::arg("cache_paths")));
}

}  // namespace

PLANCRAFT_BINDING(97, register_deck);

}  // namespace plancraft::bind
