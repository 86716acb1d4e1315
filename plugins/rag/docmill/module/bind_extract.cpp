// The Python face of text extraction: DocumentProcessor.extract_text and
// _format_table_for_rag, and the collaborators of the C++ routes over Python
// (the host's `utils`, the processor's own methods) and over the chunking
// engine. Extraction runs with the GIL released; each call of a Python
// function takes it back for that call only. Results become Python objects
// here, and only here.
#include <cmath>

#include "common/py/args.hpp"
#include "common/py/interop.hpp"
#include "common/py/pybind.hpp"
#include "common/py/value.hpp"
#include "plugins/rag/docmill/chunking/records.hpp"
#include "plugins/rag/docmill/chunking/split_text.hpp"
#include "plugins/rag/docmill/module/bind_processor.hpp"
#include "plugins/rag/docmill/module/registry.hpp"
#include "plugins/rag/docmill/processor/embedding.hpp"
#include "plugins/rag/docmill/processor/extract/extract_text.hpp"
#include "plugins/rag/docmill/processor/extract/table_text.hpp"
#include "plugins/rag/docmill/processor/extract/timings.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::bind {

namespace {

using common::Value;
using namespace pybind11::literals;
namespace ex = docmill::extract;

// ---- values crossing the edge ------------------------------------------------

// A Python object held by the C++ result until it goes back to Python. Made and
// released under the GIL (the destructor takes it when a result is dropped in C++).
struct PyHeld : ex::HostValue {
    explicit PyHeld(py::object o) : obj(std::move(o)) {}
    ~PyHeld() override {
        py::gil_scoped_acquire gil;
        obj = py::object();
    }
    py::object obj;
};

ex::HostRef hold(py::object o) { return std::make_shared<PyHeld>(std::move(o)); }

py::object held(const ex::HostRef &ref) {
    auto *h = dynamic_cast<const PyHeld *>(ref.get());
    return h ? h->obj : py::none();
}

// File paths cross as the file system's bytes (os.fsencode / os.fsdecode), so a
// name that is not valid UTF-8 still reaches the file it names.
std::string path_bytes(py::handle str) {
    py::object b = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(str.ptr()));
    if (!b) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

py::str path_str(const std::string &bytes) {
    PyObject *s = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

bool truth(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// A settings value as a record value; one JSON cannot hold keeps its str().
Value setting_value(py::handle v) {
    try {
        return common::py_value::to_value(v);
    } catch (py::error_already_set &e) {
        if (common::py_util::is_interrupt(e)) throw;
    } catch (const common::Error &) {
    }
    return common::py_util::str_of(v);
}

py::object to_python(ex::ExtractResult &&result) {
    using common::py_value::to_python;
    return std::visit(
        [](auto &&r) -> py::object {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, ex::NoResult>) {
                return py::none();
            } else if constexpr (std::is_same_v<T, ex::TextResult>) {
                return py::str(r.text);
            } else if constexpr (std::is_same_v<T, ex::PageDocumentsResult>) {
                return py::dict("page_documents"_a = held(r.page_documents), "text"_a = py::none());
            } else if constexpr (std::is_same_v<T, ex::ChunkSetResult>) {
                py::list chunks;
                for (const auto &c : r.chunks) chunks.append(to_python(c));
                py::object meta = std::holds_alternative<Value>(r.meta) ? to_python(std::get<Value>(r.meta))
                                                                        : held(std::get<ex::HostRef>(r.meta));
                return py::dict("chunks"_a = chunks, "meta"_a = meta);
            } else if constexpr (std::is_same_v<T, ex::HandoffMarker>) {
                py::dict d;
                d[r.processor == ex::HandoffMarker::Processor::DURIVOV ? "use_durivov" : "use_paddleocr"] = true;
                d["file_path"] = path_str(r.file_path);
                if (r.original_filename) d["original_filename"] = path_str(*r.original_filename);
                return d;
            } else {
                return held(r.value);
            }
        },
        std::move(result));
}

// ---- the collaborators over Python and the chunking engine ------------------

class PyHost : public ex::Host {
  public:
    // Made and dropped with the GIL held (extract_text_py's own scope).
    explicit PyHost(py::object self) : self_(std::move(self)) {}

    std::optional<std::string> normalize_path(const std::string &path) override {
        return call([&]() -> std::optional<std::string> {
            py::object r = utils().attr("normalize_path")(path_str(path));
            if (!truth(r)) return std::nullopt;
            return path_bytes(PyUnicode_Check(r.ptr()) ? r : py::str(r));
        });
    }

    ex::PdfPages extract_pdf_documents(const std::string &path, const std::string &pkg, bool docling) override {
        return call([&] {
            py::object fn = utils().attr("extract_from_pdf");
            py::object r =
                docling ? fn(path_str(path), "docling_mode"_a = "normal", "return_documents"_a = true, "pkg"_a = pkg)
                        : fn(path_str(path), "return_documents"_a = true, "pkg"_a = pkg);
            size_t n = PyList_Check(r.ptr()) ? static_cast<size_t>(PyList_GET_SIZE(r.ptr())) : 0;
            return ex::PdfPages{hold(std::move(r)), n};
        });
    }

    ex::HostText extract_pdf_text(const std::string &path, const std::string &pkg) override {
        return call([&] {
            py::object r = utils().attr("extract_from_pdf")(path_str(path), "pkg"_a = pkg);
            // Handed back unchanged, whatever it is.
            if (r.is_none()) return ex::HostText{};
            return ex::HostText{std::nullopt, hold(std::move(r))};
        });
    }

    ex::ConverterOutput convert_markdown(const std::string &path) override {
        return call([&] {
            py::object r =
                utils().attr("convert_markdown")("input_source"_a = path_str(path), "return_content_only"_a = true);
            ex::ConverterOutput out;
            if (!PyDict_Check(r.ptr()) || PyDict_Size(r.ptr()) == 0) return out;
            py::dict d = py::reinterpret_borrow<py::dict>(r);
            if (!d.contains("content")) return out;
            py::object content = d["content"];
            if (!truth(content)) return out;
            if (!PyUnicode_Check(content.ptr()))
                throw common::TypeError("convert_markdown content must be str, not " + type_name(content));
            out.usable = true;
            out.content = common::py_util::utf8_of(content);
            if (d.contains("meta")) out.meta = hold(d["meta"]);
            return out;
        });
    }

    std::optional<std::string> extract_from_doc(const std::string &path) override {
        return call([&]() -> std::optional<std::string> {
            py::object r = utils().attr("extract_from_doc")(path_str(path));
            if (!truth(r)) return std::nullopt;
            if (!PyUnicode_Check(r.ptr()))
                throw common::TypeError("extract_from_doc returned " + type_name(r) + ", not str");
            return common::py_util::utf8_of(r);
        });
    }

    bool libreoffice_manager_available() override {
        return call([&] { return truth(self_.attr("get_libreoffice_manager")()); });
    }

    ex::TableOutcome process_excel_chunks(const std::string &path) override {
        return table_chunker("_process_excel_chunks", path);
    }
    ex::TableOutcome process_csv_chunks(const std::string &path) override {
        return table_chunker("_process_csv_chunks", path);
    }

    std::vector<Value> split_text(const std::string &text, const std::string &ext,
                                  const std::vector<std::string> *page_texts, const std::string &strategy) override {
        ex::ScopedTimer timer(ex::Phase::SPLIT);
        chunking::SplitTextArgs args;
        args.text = text;
        args.file_ext = ext;
        args.chunking_strategy = strategy;
        if (page_texts) {
            std::vector<chunking::PageItem> items;
            items.reserve(page_texts->size());
            for (const auto &p : *page_texts) {
                chunking::PageItem item;
                item.text = p;
                items.push_back(std::move(item));
            }
            args.page_texts = std::move(items);
        }
        std::vector<Value> out;
        for (const auto &r : chunking::split_text(args)) out.push_back(chunking::record_to_value(r));
        return out;
    }

  private:
    // One Python call: the GIL for its length, its failure as a C++ error (a
    // host interrupt as docmill::Interrupt, which no route guard catches).
    template <class F>
    auto call(F &&f) -> decltype(f()) {
        ex::ScopedTimer timer(ex::Phase::HOST_CALLS);
        py::gil_scoped_acquire gil;
        try {
            return f();
        } catch (py::error_already_set &e) {
            rethrow_for_logic(e);
        }
    }

    static py::object utils() { return common::py_util::import_cached("utils"); }

    ex::TableOutcome table_chunker(const char *method, const std::string &path) {
        return call([&] {
            py::object r = self_.attr(method)(path_str(path));
            ex::TableOutcome out;
            out.truthy = truth(r);
            out.type_name = py::type::handle_of(r).attr("__name__").cast<std::string>();
            out.value = hold(std::move(r));
            return out;
        });
    }

    py::object self_;
};

// ---- the methods ------------------------------------------------------------

ex::CallerSettings caller_settings(py::handle settings) {
    ex::CallerSettings out;
    if (settings.is_none()) return out;
    if (!PyDict_Check(settings.ptr())) common::py_util::raise_arg_type("settings", "dict or None", settings);
    py::dict d = py::reinterpret_borrow<py::dict>(settings);
    out.given = PyDict_Size(d.ptr()) > 0;
    if (d.contains("rag_mode")) out.rag_mode = setting_value(d["rag_mode"]);
    if (d.contains("pdf_backend")) out.pdf_backend = setting_value(d["pdf_backend"]);
    return out;
}

py::object extract_text_py(py::object self, py::object file_path, py::object settings) {
    common::py_util::check_arg(file_path, "file_path", common::py_util::ArgKind::str);
    const std::string path = path_bytes(file_path);
    const ex::CallerSettings given = caller_settings(settings);
    PyHost host(self);
    ex::ExtractResult result;
    try {
        py::gil_scoped_release nogil;
        result = ex::extract_text(host, path, given);
    } catch (const Interrupt &i) {
        std::rethrow_exception(i.original);
    }
    return to_python(std::move(result));
}

ex::TableCell table_cell(py::handle v) {
    if (v.is_none()) return {};
    if (PyFloat_Check(v.ptr()) && std::isnan(PyFloat_AsDouble(v.ptr()))) return {};
    return ex::TableCell::of(common::py_util::str_of(v));
}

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
        r.cells.push_back(table_cell(row));
    }
    return r;
}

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
        if (common::py_util::is_interrupt(e)) throw;
        logger().info("Error formatting table: " + common::py_util::str_of(e.value()));
    } catch (const std::exception &e) {
        logger().info(std::string("Error formatting table: ") + e.what());
    }
    return py::none();
}

// Where extraction time went since the last reset, for the extraction benchmark.
py::dict extract_timings_py(bool reset) {
    auto t = ex::timing_totals();
    if (reset) ex::reset_timings();
    auto ns = [&](ex::Phase p) { return t.ns[static_cast<size_t>(p)]; };
    return py::dict("calls"_a = t.calls, "total_ns"_a = ns(ex::Phase::TOTAL), "settings_ns"_a = ns(ex::Phase::SETTINGS),
                    "read_decode_ns"_a = ns(ex::Phase::READ_DECODE), "split_ns"_a = ns(ex::Phase::SPLIT),
                    "host_calls_ns"_a = ns(ex::Phase::HOST_CALLS));
}

}  // namespace

void register_extract(py::module_ &m) {
    auto cls = processor_class(m);
    cls.def("extract_text", &extract_text_py, py::arg("file_path"), py::arg("settings") = py::none());
    cls.def("_format_table_for_rag", &format_table_for_rag_py, py::arg("table_data"));
    // The module constant of the extensions ingestion accepts, unless the module wiring set it already.
    if (!py::hasattr(m, "SUPPORTED_EXTENSIONS")) {
        py::set exts;
        for (const auto &e : ex::supported_extensions()) exts.add(py::str(e));
        m.attr("SUPPORTED_EXTENSIONS") = exts;
    }
    m.def("_extract_timings", &extract_timings_py, py::arg("reset") = false);
}

DOCMILL_BINDING(120, register_extract);

}  // namespace docmill::bind
