/*
 * Replays a document walk's operations as Python method calls. The add_ methods pack their
 * arguments into a tuple and a dict under the GIL and pass them to call, which picks the receiver
 * from route_. cache_dir stands apart: it reads a mapping and writes nothing to the document.
 */
#include "services/report/plancraft/module/host_writers.hpp"

#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "services/report/plancraft/module/host_output.hpp"
#include "services/report/plancraft/module/host_python.hpp"

namespace plancraft::bind {

using common::py_util::call_python;

// Needs the GIL already held. A heading "A" of level 1 becomes
// _add_content_to_documents("add_heading", "A", level=1) on one route and doc.add_heading("A",
// level=1) on the other.
void PyWordWriter::call(const char *operation, const py::tuple &args, const py::dict &kwargs) {
    if (route_ == Route::through_documents) {
        py::list all;
        all.append(py::str(operation));
        for (auto item : args) all.append(item);
        self_.attr("_add_content_to_documents")(*py::tuple(all), **kwargs);
    } else {
        self_.attr("doc").attr(operation)(*args, **kwargs);
    }
}

void PyWordWriter::add_heading(const std::string &text, int level) {
    call_python([&] {
        py::dict kwargs;
        kwargs["level"] = level;
        call("add_heading", py::make_tuple(py::str(text)), kwargs);
    });
}

void PyWordWriter::add_paragraph(const std::string &text) {
    call_python([&] { call("add_paragraph", py::make_tuple(py::str(text)), py::dict()); });
}

void PyWordWriter::add_caption(const std::string &text) {
    call_python([&] {
        py::dict kwargs;
        kwargs["style"] = "Caption";
        call("add_paragraph", py::make_tuple(py::str(text)), kwargs);
    });
}

void PyWordWriter::add_tooltip(const std::string &text) {
    call_python([&] { call("add_tooltip", py::make_tuple(py::str(text)), py::dict()); });
}

void PyWordWriter::add_image(const std::string &path) {
    call_python([&] { call("add_image", py::make_tuple(path_str(path)), py::dict()); });
}

void PyWordWriter::add_table(const std::vector<output::CsvRecord> &data, const output::CsvRecord &header, bool styled) {
    call_python([&] {
        py::list rows;
        for (const auto &row : data) rows.append(cell_list(row));
        py::dict kwargs;
        kwargs["data"] = rows;
        kwargs["header"] = cell_list(header);
        // For an unstyled table both keywords are left out, so the receiver's own defaults decide.
        if (styled) {
            kwargs["style"] = 2;
            kwargs["header_style"] = 7;
        }
        call("add_table", py::tuple(), kwargs);
    });
}

void PyWordWriter::add_page_break() {
    call_python([&] { call("add_page_break", py::tuple(), py::dict()); });
}

output::CacheDirEntry PyWordWriter::cache_dir(const cache::HostRef &cache_paths) {
    return call_python([&] {
        // A missing key reads as an empty string, which is falsy, so path stays empty as well.
        py::object value = held(cache_paths).attr("get")("cache_dir", "");
        output::CacheDirEntry entry{common::py_util::str_of(value), ""};
        // A string is used as it is; another truthy value goes through os.fspath, which accepts
        // path objects and raises TypeError for something like a number.
        if (common::py_util::truthy(value))
            entry.path = path_bytes(
                PyUnicode_Check(value.ptr()) ? value : common::py_util::import_cached("os").attr("fspath")(value));
        return entry;
    });
}

}  // namespace plancraft::bind
