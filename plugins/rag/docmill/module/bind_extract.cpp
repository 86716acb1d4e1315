// The Python face of text extraction: DocumentProcessor.extract_text and
// _format_table_for_rag. Extraction runs with the GIL released over the
// collaborators of host_python.hpp, each Python call taking the GIL back for
// that call only. Results become Python objects here, and only here.
#include <cmath>

#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/interop.hpp"
#include "common/py/pybind.hpp"
#include "common/py/value.hpp"
#include "plugins/rag/docmill/module/bind_processor.hpp"
#include "plugins/rag/docmill/module/host_extract.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/module/registry.hpp"
#include "plugins/rag/docmill/processor/extract/extract_text.hpp"
#include "plugins/rag/docmill/processor/extract/hwp_chain.hpp"
#include "plugins/rag/docmill/processor/extract/table_text.hpp"
#include "plugins/rag/docmill/processor/extract/timings.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::bind {

namespace {

using common::Value;
using namespace pybind11::literals;
namespace ex = docmill::extract;

using common::py_util::without_gil;

// ---- the methods ------------------------------------------------------------

ex::CallerSettings caller_settings(py::handle settings) {
    // None leaves this default record, with given false and both settings unset.
    ex::CallerSettings out;
    if (settings.is_none()) return out;
    if (!PyDict_Check(settings.ptr())) common::py_util::raise_arg_type("settings", "dict or None", settings);
    py::dict d = py::reinterpret_borrow<py::dict>(settings);
    // True for any dict that is not empty, even when neither key below is in it: {'x': 1} sets
    // given and leaves both fields at their defaults.
    out.given = PyDict_Size(d.ptr()) > 0;
    // Presence of the key decides, not its value: a key set to None is still recorded, which
    // differs from leaving the key out.
    if (d.contains("rag_mode")) out.rag_mode = record_value(d["rag_mode"]);
    if (d.contains("pdf_backend")) out.pdf_backend = record_value(d["pdf_backend"]);
    return out;
}

// Everything the run needs from Python is read first: the path as bytes, the settings as a C++
// record. A path object such as pathlib.Path is refused, since only str and its subclasses pass
// the check.
py::object extract_text_py(py::object self, py::object file_path, py::object settings) {
    if (!PyUnicode_Check(file_path.ptr())) common::py_util::raise_arg_type("file_path", "str", file_path);
    const std::string path = path_bytes(file_path);
    const ex::CallerSettings given = caller_settings(settings);
    // Built and destroyed outside the lambda, so its lifetime begins and ends with the GIL held.
    // It must outlive the extraction, which uses it by reference.
    PyExtractHost host(self);
    ex::ExtractResult result = without_gil([&] { return ex::extract_text(host, path, given); });
    return extract_result_object(std::move(result));
}

// None and a float NaN both give the default, empty cell. Any other value becomes its str(), so 0
// is the text '0' and False is 'False', not an empty cell.
ex::TableCell table_cell(py::handle v) {
    if (v.is_none()) return {};
    // The type test comes first, so PyFloat_AsDouble sees only real floats and neither fails nor
    // calls a __float__ method.
    if (PyFloat_Check(v.ptr()) && std::isnan(PyFloat_AsDouble(v.ptr()))) return {};
    return ex::TableCell::of(common::py_util::str_of(v));
}

// Sorts a row into one of three shapes: list or tuple as a sequence of cells, dict as key and cell
// pairs in the dict's own order, and anything else as a single cell.
ex::TableRow table_row(py::handle row) {
    ex::TableRow r;
    if (PyList_Check(row.ptr()) || PyTuple_Check(row.ptr())) {
        r.kind = ex::TableRow::Kind::SEQUENCE;
        for (py::handle cell : row) r.cells.push_back(table_cell(cell));
    } else if (PyDict_Check(row.ptr())) {
        r.kind = ex::TableRow::Kind::MAP;
        for (auto item : py::reinterpret_borrow<py::dict>(row))
            r.entries.emplace_back(common::py_util::str_of(item.first), table_cell(item.second));
    } else {
        // A bare value keeps the default kind. A str lands here too, so 'abc' is one cell and is
        // not split into characters.
        r.cells.push_back(table_cell(row));
    }
    return r;
}

// A list or tuple is read as a table of rows, and any other value as one row. Thus [[1, 2]] is one
// row of two cells, [1, 2] is two rows of one cell each, and a lone dict is one map row.
py::object format_table_for_rag_py(py::object, py::object table_data) {
    try {
        std::vector<ex::TableRow> rows;
        if (PyList_Check(table_data.ptr()) || PyTuple_Check(table_data.ptr())) {
            for (py::handle row : table_data) rows.push_back(table_row(row));
        } else {
            rows.push_back(table_row(table_data));
        }
        return py::str(ex::format_table_for_rag(rows));
    } catch (py::error_already_set &e) {
        // An interrupt must reach the caller. Every other Python error, such as one raised by a
        // cell's __str__, is logged and answered with None. This handler stands before the
        // std::exception one, which would otherwise catch the same type.
        if (common::py_util::is_interrupt(e)) throw;
        logger().info("Error formatting table: " + common::py_util::str_of(e.value()));
    } catch (const std::exception &e) {
        logger().info(std::string("Error formatting table: ") + e.what());
    }
    return py::none();
}

// Where extraction time went since the last reset, for the extraction benchmark.
py::dict extract_timings_py(bool reset) {
    // The totals are copied before the reset, so a call with reset=True still returns the figures
    // gathered up to that point.
    auto t = ex::timing_totals();
    if (reset) ex::reset_timings();
    // Phase values serve as indexes into the ns array, so a new phase needs a slot there as well
    // as an entry in the dict below.
    auto ns = [&](ex::Phase p) { return t.ns[static_cast<size_t>(p)]; };
    return py::dict("calls"_a = t.calls, "total_ns"_a = ns(ex::Phase::TOTAL), "settings_ns"_a = ns(ex::Phase::SETTINGS),
                    "read_decode_ns"_a = ns(ex::Phase::READ_DECODE), "split_ns"_a = ns(ex::Phase::SPLIT),
                    "host_calls_ns"_a = ns(ex::Phase::HOST_CALLS));
}

}  // namespace

void register_extract(py::module_ &m) {
    auto cls = processor_class(m);
    cls.def("extract_text", &extract_text_py, py::arg("file_path"), py::arg("settings") = py::none());
    record_own_processor_method(cls, "extract_text");
    cls.def("_format_table_for_rag", &format_table_for_rag_py, py::arg("table_data"));
    m.def("_extract_timings", &extract_timings_py, py::arg("reset") = false);
    // Only the hwp route is named in the initializer; any other member of the route record keeps
    // its default.
    ex::set_conversion_routes({.hwp = ex::hwp_route()});
}

DOCMILL_BINDING(120, register_extract);

}  // namespace docmill::bind
