/*
 * Forwards the slide-deck builder's steps to a Python document object and its slide generator doc.
 * Rows, strings and optionals are converted to Python lists, str and None on the way in, and
 * answers are copied into C++ strings or kept as held objects on the way out. Slide records stay
 * Python objects throughout: slide_record or a collecting method makes them, and
 * generate_with_template or add_content_slide takes them back. The path of a finished deck is left
 * on the document itself, where the job's code reads it after the build.
 */
#include "services/report/plancraft/module/host_deck.hpp"

#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/value.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

using common::py_util::call_python;

namespace {

py::list row_to_python(const cache::CsvRecord &row) {
    py::list out;
    for (const auto &cell : row) out.append(py::str(cell));
    return out;
}

}  // namespace

py::list rows_to_python(const std::vector<cache::CsvRecord> &rows) {
    py::list out;
    for (const auto &row : rows) out.append(row_to_python(row));
    return out;
}

// Accepts any iterable of iterables, and rows keep their own lengths without padding. For example,
// [["a", 1], ["b"]] gives one row of "a" and "1" and a second row of just "b".
std::vector<cache::CsvRecord> rows_from_python(py::handle rows) {
    std::vector<cache::CsvRecord> out;
    for (py::handle row : rows) {
        cache::CsvRecord cells;
        for (py::handle cell : row) cells.push_back(common::py_util::text_of(cell));
        out.push_back(std::move(cells));
    }
    return out;
}

// self_ must be empty before the body ends: the member is destroyed after gil has been released,
// and dropping a live reference there would touch the refcount without the lock.
PySlideDeck::~PySlideDeck() {
    py::gil_scoped_acquire gil;
    self_ = py::object();
}

std::string PySlideDeck::select_layout(const std::string &title, const std::string &content,
                                       const std::optional<std::string> &image_path,
                                       const std::optional<std::vector<cache::CsvRecord>> &table_data) {
    return call_python([&] {
        py::object image = image_path ? py::object(path_str(*image_path)) : py::object(py::none());
        // A missing table is passed as None but an empty one as an empty list, so the Python
        // method can tell the two apart.
        py::object table = table_data ? py::object(rows_to_python(*table_data)) : py::object(py::none());
        return common::py_util::text_of(
            self_.attr("_select_optimal_layout")(py::str(title), py::str(content), image, table));
    });
}

std::vector<std::string> PySlideDeck::split_chunks(const std::string &content, size_t chunk_size) {
    return call_python([&] {
        py::object chunks = self_.attr("_split_text_into_chunks")(py::str(content), py::arg("chunk_size") = chunk_size);
        // The chunks are copied into C++ strings here, so the caller can use them without the GIL.
        std::vector<std::string> out;
        for (py::handle chunk : chunks) out.push_back(common::py_util::text_of(chunk));
        return out;
    });
}

cache::HostRef PySlideDeck::slide_record(const std::vector<cache::RecordField> &fields) {
    return call_python([&] {
        py::dict keywords;
        // Each field becomes a keyword argument named by its key, so the keys have to match what
        // SlideContent accepts. A field that carries a held object passes that very object;
        // otherwise its C++ value is converted. If a key occurs twice, the later field wins, as
        // the dict holds one value per key.
        for (const auto &field : fields)
            keywords[py::str(field.key)] = field.host ? held(field.host) : common::py_value::to_python(field.value);
        return hold(package().attr("SlideContent")(**keywords));
    });
}

cache::HostRef PySlideDeck::generate_with_template(const std::vector<cache::HostRef> &records,
                                                   const std::string &path) {
    return call_python([&] {
        py::list list;
        // The document gets the record objects themselves, not copies, in the order the builder
        // gathered them.
        for (const auto &record : records) list.append(held(record));
        return hold(self_.attr("doc").attr("generate_with_template")(list, path_str(path)));
    });
}

// The caller names the Python method, so one body serves any lookup that takes these five
// arguments in this order. The two order values are passed as text and the cache folder as a path
// string.
cache::HostRef PySlideDeck::subsection_lookup(const char *method, const output::SubsectionFiles &sub) {
    return call_python([&] {
        return hold(self_.attr(method)(held(sub.section), held(sub.subsection), py::str(sub.section_order),
                                       py::str(sub.subsection_order), path_str(sub.cache_dir)));
    });
}

std::vector<cache::HostRef> PySlideDeck::subsection_records(const std::string &title, const cache::HostRef &text,
                                                            const cache::HostRef &figure, const cache::HostRef &table) {
    return call_python([&] {
        py::object records =
            self_.attr("_create_subsection_slides")(py::str(title), held(text), held(figure), held(table));
        // The records are held one by one because the Python sequence that delivered them is
        // released when the lambda ends.
        std::vector<cache::HostRef> out;
        for (py::handle record : records) out.push_back(hold(py::reinterpret_borrow<py::object>(record)));
        return out;
    });
}

cache::HostRef PySlideDeck::subtitle(const cache::HostRef &sections) {
    return call_python([&] { return hold(self_.attr("_get_pptx_subtitle")(held(sections))); });
}

std::vector<cache::HostRef> PySlideDeck::all_contents(const std::string &title, const cache::HostRef &sections,
                                                      const std::string &cache_dir, const cache::HostRef &cache_paths) {
    return call_python([&] {
        py::object records = self_.attr("_collect_all_contents_for_pptx")(py::str(title), held(sections),
                                                                          path_str(cache_dir), held(cache_paths));
        // As in subsection_records, each record gets its own reference before the sequence goes
        // away.
        std::vector<cache::HostRef> out;
        for (py::handle record : records) out.push_back(hold(py::reinterpret_borrow<py::object>(record)));
        return out;
    });
}

std::string PySlideDeck::sanitize_text(const std::string &text) {
    return call_python([&] { return common::py_util::text_of(self_.attr("_sanitize_filename")(py::str(text))); });
}

void PySlideDeck::set_generated_path(const cache::HostRef &value) {
    // Stores the held object as it is. The job host compares this attribute by object identity
    // before and after a build, so assigning a different object here is what marks a new deck.
    call_python([&] { py::setattr(self_, "_pptx_generated_path", held(value)); });
}

void PySlideDeck::set_generated_file(const std::string &path) {
    // Writes the same attribute as set_generated_path, but from a C++ path that is first made into
    // a Python string.
    call_python([&] { py::setattr(self_, "_pptx_generated_path", path_str(path)); });
}

std::optional<std::string> PySlideDeck::timestamp() {
    return call_python([&]() -> std::optional<std::string> {
        // A missing attribute is an ordinary case and gives nullopt; a value that exists goes
        // through text_of whatever its type.
        if (!py::hasattr(self_, "timestamp")) return std::nullopt;
        return common::py_util::text_of(self_.attr("timestamp"));
    });
}

std::optional<cache::HostRef> PySlideDeck::business_info() {
    return call_python([&]() -> std::optional<cache::HostRef> {
        // Only a missing attribute gives nullopt. One that exists but holds None still comes back
        // as a filled optional, so the caller has to look at the value as well.
        if (!py::hasattr(self_, "business_info")) return std::nullopt;
        return hold(self_.attr("business_info"));
    });
}

bool PySlideDeck::is_text_or_none(const cache::HostRef &value) {
    return call_python([&] {
        py::object v = held(value);
        // PyUnicode_Check also accepts subclasses of str, while bytes and path objects are
        // refused.
        return v.is_none() || PyUnicode_Check(v.ptr());
    });
}

std::string PySlideDeck::cache_dir(const cache::HostRef &cache_paths) {
    return call_python([&] {
        // A mapping without cache_dir yields the empty string. A str is read through path_bytes,
        // the counterpart of path_str, and another type, such as a pathlib path, through text_of.
        py::object value = held(cache_paths).attr("get")("cache_dir", "");
        return PyUnicode_Check(value.ptr()) ? path_bytes(value) : common::py_util::text_of(value);
    });
}

void PySlideDeck::add_title_slide(const std::string &title) {
    call_python([&] { self_.attr("doc").attr("add_title_slide")(py::str(title)); });
}

void PySlideDeck::add_content_slide(const cache::HostRef &record, bool section_slide) {
    call_python([&] {
        // The layout option is passed for section slides alone; for other slides it is left out,
        // so the Python method's own default applies.
        py::object add = self_.attr("doc").attr("add_content_slide");
        if (section_slide)
            add(held(record), py::arg("auto_select_layout") = false);
        else
            add(held(record));
    });
}

void PySlideDeck::add_image_slide(const std::string &title, const std::string &image_path) {
    call_python([&] {
        // The arguments go by name, so title and image_path must remain the parameter names of the
        // Python method.
        self_.attr("doc").attr("add_image_slide")(py::arg("title") = py::str(title),
                                                  py::arg("image_path") = path_str(image_path));
    });
}

void PySlideDeck::add_table_slide(const std::string &title, const cache::CsvRecord &headers,
                                  const std::vector<cache::CsvRecord> &data) {
    call_python([&] {
        // headers is a single row and data a list of rows; the cells of both are passed as str,
        // numbers included.
        self_.attr("doc").attr("add_table_slide")(py::arg("title") = py::str(title),
                                                  py::arg("headers") = row_to_python(headers),
                                                  py::arg("data") = rows_to_python(data));
    });
}

}  // namespace plancraft::bind
