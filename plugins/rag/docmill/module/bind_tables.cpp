// The spreadsheet and CSV table chunkers as DocumentProcessor methods:
// _process_excel_chunks, _process_csv_chunks, _create_table_chunk and
// _create_csv_table_chunk (a maker set on the object is the one the chunkers call). A table argument is a data frame
// (anything with to_dict(orient="split")), a {"columns": [...], "data": [[...], ...]} map, or a list of rows under the
// positional labels 0..n-1.
#include <cmath>

#include "common/errors.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "common/py/value.hpp"
#include "plugins/rag/docmill/module/bind_processor.hpp"
#include "plugins/rag/docmill/module/registry.hpp"
#include "plugins/rag/docmill/processor/table_chunks.hpp"

namespace docmill::bind {

namespace {

using common::Value;
using common::py_util::str_of;
using common::py_util::type_name;
using common::py_util::without_gil;
using common::table::Cell;

Cell cell_of(py::handle obj) {
    if (obj.is_none()) return common::table::Missing{};
    if (PyBool_Check(obj.ptr())) return obj.ptr() == Py_True;
    if (PyLong_Check(obj.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
        if (!overflow) return static_cast<int64_t>(v);
        return str_of(obj);
    }
    if (PyFloat_Check(obj.ptr())) {
        double v = PyFloat_AsDouble(obj.ptr());
        if (std::isnan(v)) return common::table::Missing{};
        return v;
    }
    if (PyUnicode_Check(obj.ptr())) return common::py_util::utf8_of(obj);
    py::object datetime_type = common::py_util::import_cached("datetime").attr("datetime");
    if (py::isinstance(obj, datetime_type) && obj.attr("tzinfo").is_none()) {
        common::datetime::DateTime d;
        d.year = obj.attr("year").cast<int>();
        d.month = obj.attr("month").cast<int>();
        d.day = obj.attr("day").cast<int>();
        d.hour = obj.attr("hour").cast<int>();
        d.minute = obj.attr("minute").cast<int>();
        d.second = obj.attr("second").cast<int>();
        d.microsecond = obj.attr("microsecond").cast<int>();
        return d;
    }
    return str_of(obj);  // dates, times and other values keep their str()
}

std::vector<Cell> cells_of(py::handle seq, const char *what) {
    if (!PyList_Check(seq.ptr()) && !PyTuple_Check(seq.ptr()))
        throw common::TypeError(std::string(what) + " must be a list, not " + type_name(seq));
    std::vector<Cell> out;
    for (py::handle item : seq) out.push_back(cell_of(item));
    return out;
}

common::table::Table table_of(py::handle obj) {
    py::object source = py::reinterpret_borrow<py::object>(obj);
    if (!PyDict_Check(obj.ptr()) && !PyList_Check(obj.ptr()) && !PyTuple_Check(obj.ptr()) &&
        py::hasattr(obj, "to_dict")) {
        py::dict kwargs;
        kwargs["orient"] = "split";
        source = obj.attr("to_dict")(**kwargs);
    }
    std::vector<std::vector<Cell>> rows;
    if (PyDict_Check(source.ptr())) {
        py::dict d = py::reinterpret_borrow<py::dict>(source);
        if (!d.contains("columns") || !d.contains("data"))
            throw common::TypeError("table_df map must hold 'columns' and 'data'");
        std::vector<Cell> labels = cells_of(d["columns"], "columns");
        py::object data = d["data"];
        if (!PyList_Check(data.ptr()) && !PyTuple_Check(data.ptr()))
            throw common::TypeError("data must be a list, not " + type_name(data));
        for (py::handle row : data) rows.push_back(cells_of(row, "row"));
        return common::table::Table(std::move(labels), std::move(rows));
    }
    if (PyList_Check(source.ptr()) || PyTuple_Check(source.ptr())) {
        size_t width = 0;
        for (py::handle row : source) {
            rows.push_back(cells_of(row, "row"));
            width = std::max(width, rows.back().size());
        }
        for (auto &r : rows) r.resize(width, common::table::Missing{});
        return common::table::Table::positional(width, std::move(rows));
    }
    throw common::TypeError("table_df must be a table, not " + type_name(obj));
}

// A metadata map; a value JSON cannot hold keeps its str().
Value map_of(py::handle obj, const char *param) {
    if (!PyDict_Check(obj.ptr()))
        throw common::TypeError(std::string("'") + param + "' must be a mapping, not " + type_name(obj));
    Value out = Value::object();
    for (auto item : py::reinterpret_borrow<py::dict>(obj)) {
        std::string key = str_of(item.first);
        try {
            out[key] = common::py_value::to_value(item.second);
        } catch (const common::Error &) {
            out[key] = str_of(item.second);
        }
    }
    return out;
}

Value scalar_of(py::handle obj) {
    try {
        return common::py_value::to_value(obj);
    } catch (const common::Error &) {
        return str_of(obj);
    }
}

py::object cell_to_python(const Cell &c) {
    if (common::table::is_missing(c)) return py::none();
    if (const auto *t = std::get_if<std::string>(&c)) return py::str(*t);
    if (const auto *i = std::get_if<int64_t>(&c)) return py::int_(*i);
    if (const auto *d = std::get_if<double>(&c)) return py::float_(*d);
    if (const auto *b = std::get_if<bool>(&c)) return py::bool_(*b);
    const auto &v = std::get<common::datetime::DateTime>(c);
    return common::py_util::import_cached("datetime")
        .attr("datetime")(v.year, v.month, v.day, v.hour, v.minute, v.second, v.microsecond);
}

// The table as the {"columns", "data"} map the makers also accept.
py::dict table_to_python(const common::table::Table &t) {
    py::list labels, data;
    for (const auto &l : t.labels()) labels.append(cell_to_python(l));
    for (const auto &row : t.rows()) {
        py::list cells;
        for (const auto &c : row) cells.append(cell_to_python(c));
        data.append(cells);
    }
    py::dict out;
    out["columns"] = labels;
    out["data"] = data;
    return out;
}

// A chunk maker the host set on the processor object itself (a double in a
// test, say) is the one the chunker calls; otherwise the built-in one runs.
// The caller keeps the returned object alive while the chunker runs.
py::object instance_override(py::handle self, const char *name) {
    py::object dict = py::getattr(self, "__dict__", py::none());
    if (!PyDict_Check(dict.ptr())) return py::none();
    PyObject *fn = PyDict_GetItemString(dict.ptr(), name);
    return fn ? py::reinterpret_borrow<py::object>(fn) : py::none();
}

SheetChunkMaker sheet_maker(PyObject *fn) {
    if (!fn) return {};
    return [fn](const common::table::Table &t, const std::string &sheet_name, int table_index, int start_row,
                const Value &metadata, const Value &sheet_meta) {
        return common::py_util::call_python([&] {
            py::object r = py::reinterpret_borrow<py::object>(fn)(table_to_python(t), sheet_name, table_index,
                                                                  start_row, common::py_value::to_python(metadata),
                                                                  common::py_value::to_python(sheet_meta));
            return common::py_value::to_value(r);
        });
    };
}

CsvChunkMaker csv_maker(PyObject *fn) {
    if (!fn) return {};
    return [fn](const common::table::Table &t, int table_index, int start_row, const Value &metadata,
                const Value &sheet_meta) {
        return common::py_util::call_python([&] {
            py::object r = py::reinterpret_borrow<py::object>(fn)(table_to_python(t), table_index, start_row,
                                                                  common::py_value::to_python(metadata),
                                                                  common::py_value::to_python(sheet_meta));
            return common::py_value::to_value(r);
        });
    };
}

// The name of the file to chunk as the file system's bytes: extraction hands
// a name that is not UTF-8 over surrogate-escaped (os.fsdecode), and a strict
// conversion would refuse it before any reader is tried. Bytes are the name
// itself; anything else is named by its str(), as before.
std::string chunker_path(py::handle file_path) {
    if (PyBytes_Check(file_path.ptr())) return file_path.cast<std::string>();
    return common::py_util::path_bytes(PyUnicode_Check(file_path.ptr()) ? file_path : py::str(file_path));
}

py::object chunk_set_to_python(const std::optional<Value> &set) {
    if (!set) return py::none();
    return common::py_value::to_python(*set);
}

void register_tables(py::module_ &m) {
    ProcessorClass cls = processor_class(m);
    cls.def(
        "_process_excel_chunks",
        [](py::object self, py::object file_path) {
            std::string path = chunker_path(file_path);
            py::object keep = instance_override(self, "_create_table_chunk");
            SheetChunkMaker maker = sheet_maker(keep.is_none() ? nullptr : keep.ptr());
            auto set = without_gil([&] { return process_excel_chunks(path, TableLog::module_logger(), maker); });
            return chunk_set_to_python(set);
        },
        py::arg("file_path"));
    cls.def(
        "_process_csv_chunks",
        [](py::object self, py::object file_path) {
            std::string path = chunker_path(file_path);
            py::object keep = instance_override(self, "_create_csv_table_chunk");
            CsvChunkMaker maker = csv_maker(keep.is_none() ? nullptr : keep.ptr());
            auto set = without_gil([&] { return process_csv_chunks(path, TableLog::module_logger(), maker); });
            return chunk_set_to_python(set);
        },
        py::arg("file_path"));
    cls.def(
        "_create_table_chunk",
        [](py::object, py::object table_df, py::object sheet_name, py::object table_index, py::object start_row,
           py::object metadata, py::object sheet_meta) {
            common::table::Table table = table_of(table_df);
            std::string name = str_of(sheet_name);
            Value index = scalar_of(table_index), start = scalar_of(start_row);
            Value meta = map_of(metadata, "metadata"), sheet = map_of(sheet_meta, "sheet_meta");
            Value record = without_gil([&] { return create_table_chunk(table, name, index, start, meta, sheet); });
            return common::py_value::to_python(record);
        },
        py::arg("table_df"), py::arg("sheet_name"), py::arg("table_index"), py::arg("start_row"), py::arg("metadata"),
        py::arg("sheet_meta"));
    cls.def(
        "_create_csv_table_chunk",
        [](py::object, py::object table_df, py::object table_index, py::object start_row, py::object metadata,
           py::object sheet_meta) {
            common::table::Table table = table_of(table_df);
            Value index = scalar_of(table_index), start = scalar_of(start_row);
            Value meta = map_of(metadata, "metadata"), sheet = map_of(sheet_meta, "sheet_meta");
            Value record = without_gil([&] { return create_csv_table_chunk(table, index, start, meta, sheet); });
            return common::py_value::to_python(record);
        },
        py::arg("table_df"), py::arg("table_index"), py::arg("start_row"), py::arg("metadata"), py::arg("sheet_meta"));
}

}  // namespace

DOCMILL_BINDING(150, register_tables);

}  // namespace docmill::bind
