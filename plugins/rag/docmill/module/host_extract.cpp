/*
 * Carries the extraction routes' C++ calls to the host's Python readers and the processor object,
 * converting arguments and answers on the way. A call made through host_call holds the GIL for its
 * own length; its answer becomes C++ data, or is wrapped by hold so that it can cross code running
 * without the GIL as an opaque reference. Once a route is done, extract_result_object turns its
 * result into the Python answer and opens those references with held. The HWP counters go another
 * way: processor() casts the Python object once, and counting then works on the C++ object
 * directly.
 */
#include "plugins/rag/docmill/module/host_extract.hpp"

#include "common/py/edge.hpp"
#include "common/py/interop.hpp"
#include "common/py/value.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/processor/extract/timings.hpp"

namespace docmill::bind {

using common::Value;
using common::py_util::call_python;
using common::py_util::truthy;
using common::py_util::type_name;
using common::py_util::utf8_of;
using common::py_value::to_python;
using common::py_value::to_value;
using namespace pybind11::literals;
namespace ex = docmill::extract;

namespace {

// Made and released under the GIL (the destructor takes it when a result is dropped in C++).
struct PyHeld : ex::HostValue {
    explicit PyHeld(py::object o) : obj(std::move(o)) {}
    ~PyHeld() override {
        py::gil_scoped_acquire gil;
        // Emptied while the GIL is still held: the member's own destructor runs after this body,
        // when the GIL has been given back, and must find no reference left to drop.
        obj = py::object();
    }
    py::object obj;
};

// The host's `utils` readers as loading bound them on the module: a reader
// the loader took by name is called through that name, any other through the
// module's `utils`, so a replacement made on the module is the one called.
py::object utils_reader(const char *name) {
    py::module_ &m = core_module();
    if (py::hasattr(m, name)) return m.attr(name);
    return m.attr("utils").attr(name);
}

// One Python call of the routes: the GIL for its length, counted as host time.
template <class F>
auto host_call(F &&f) -> decltype(f()) {
    // Started before call_python takes the GIL, so the time spent waiting for the GIL counts as
    // host time too.
    ex::ScopedTimer timer(ex::Phase::HOST_CALLS);
    return call_python(std::forward<F>(f));
}

}  // namespace

ex::HostRef hold(py::object o) { return std::make_shared<PyHeld>(std::move(o)); }

py::object held(const ex::HostRef &ref) {
    // A null reference and a HostValue of some other type both fail the cast and give None.
    // Copying the object out raises its reference count, so the GIL must be held here.
    auto *h = dynamic_cast<const PyHeld *>(ref.get());
    return h ? h->obj : py::none();
}

PyExtractHost::~PyExtractHost() {
    py::gil_scoped_acquire gil;
    // Cleared inside the GIL scope for the same reason as in PyHeld: the member's destructor runs
    // too late to be covered by it.
    self_ = py::object();
}

std::optional<std::string> PyExtractHost::normalize_path(const std::string &path) {
    return host_call([&]() -> std::optional<std::string> {
        py::object r = utils_reader("normalize_path")(path_str(path));
        if (!truthy(r)) return std::nullopt;
        // A truthy answer that is no str, such as a pathlib.Path, goes through str() first; falsy
        // answers have already become nullopt above.
        return path_bytes(PyUnicode_Check(r.ptr()) ? r : py::str(r));
    });
}

ex::PdfPages PyExtractHost::extract_pdf_documents(const std::string &path, const std::string &pkg, bool docling) {
    return host_call([&] {
        py::object fn = utils_reader("extract_from_pdf");
        // Without docling the docling_mode argument is left out altogether, so the reader's own
        // default applies.
        py::object r = docling
                           ? fn(path_str(path), "docling_mode"_a = "normal", "return_documents"_a = true, "pkg"_a = pkg)
                           : fn(path_str(path), "return_documents"_a = true, "pkg"_a = pkg);
        // Counted before r is moved away on the next line. Only a list is counted: a list of 12
        // pages gives 12, a tuple of 12 gives 0, though the object is handed on in both cases.
        size_t n = PyList_Check(r.ptr()) ? static_cast<size_t>(PyList_GET_SIZE(r.ptr())) : 0;
        return ex::PdfPages{hold(std::move(r)), n};
    });
}

ex::HostText PyExtractHost::extract_pdf_text(const std::string &path, const std::string &pkg) {
    return host_call([&] {
        py::object r = utils_reader("extract_from_pdf")(path_str(path), "pkg"_a = pkg);
        // Handed back unchanged, whatever it is.
        if (r.is_none()) return ex::HostText{};
        // The first field stays empty even when the reader gave a str; the answer travels only as
        // the held object.
        return ex::HostText{std::nullopt, hold(std::move(r))};
    });
}

ex::ConverterOutput PyExtractHost::convert_markdown(const std::string &path) {
    return host_call([&] {
        py::object r =
            utils_reader("convert_markdown")("input_source"_a = path_str(path), "return_content_only"_a = true);
        ex::ConverterOutput out;
        // A non-dict, an empty dict, a missing content key and falsy content all return the output
        // as constructed. Content that is truthy but no str is an error instead, so usable is set
        // only for a non-empty str.
        if (!PyDict_Check(r.ptr()) || PyDict_Size(r.ptr()) == 0) return out;
        py::dict d = py::reinterpret_borrow<py::dict>(r);
        if (!d.contains("content")) return out;
        py::object content = d["content"];
        if (!truthy(content)) return out;
        if (!PyUnicode_Check(content.ptr()))
            throw common::TypeError("convert_markdown content must be str, not " + type_name(content));
        out.usable = true;
        out.content = utf8_of(content);
        // Held without a type check. A meta key whose value is None still sets a reference, unlike
        // a missing key.
        if (d.contains("meta")) out.meta = hold(d["meta"]);
        return out;
    });
}

std::optional<std::string> PyExtractHost::extract_from_doc(const std::string &path) {
    return host_call([&]() -> std::optional<std::string> {
        py::object r = utils_reader("extract_from_doc")(path_str(path));
        // Falsiness is tested before the type, so None or an empty answer means no text, while a
        // truthy answer such as bytes raises TypeError.
        if (!truthy(r)) return std::nullopt;
        if (!PyUnicode_Check(r.ptr()))
            throw common::TypeError("extract_from_doc returned " + type_name(r) + ", not str");
        return utf8_of(r);
    });
}

bool PyExtractHost::libreoffice_manager_available() {
    // Only the truth of the manager counts here; the object itself is dropped at the end of the
    // call.
    return host_call([&] { return truthy(self_.attr("get_libreoffice_manager")()); });
}

// ---- the HWP chain's collaborators ----------------------------------------------

std::string PyExtractHost::utils_file() {
    return host_call([&] { return common::py_util::str_of(core_module().attr("utils").attr("__file__")); });
}

std::string PyExtractHost::python_path_head() {
    return host_call([&] {
        py::object path = common::py_util::import_cached("sys").attr("path");
        // A slice never runs out of range: a sys.path of five entries gives the repr of its first
        // three, one of two entries gives both.
        return common::py_util::str_of(py::repr(path[py::slice(0, 3, 1)]));
    });
}

std::optional<common::Value> PyExtractHost::venv_path_setting() {
    return host_call([&]() -> std::optional<common::Value> {
        py::object config = utils_reader("load_config")();
        py::object v = config.attr("get")("PYTHON_VENV_PATH");
        if (!truthy(v)) return std::nullopt;
        return common::Value(PyUnicode_Check(v.ptr()) ? utf8_of(v) : common::py_util::str_of(v));
    });
}

std::string PyExtractHost::clean_hwp_text(const std::string &text) {
    return host_call([&] {
        py::object r = utils_reader("clean_hwp_text")(py::str(text));
        // An empty str is a valid answer here, and None is a TypeError, unlike the readers that
        // turn falsy answers into nullopt.
        if (!PyUnicode_Check(r.ptr())) throw common::TypeError("clean_hwp_text returned " + type_name(r) + ", not str");
        return utf8_of(r);
    });
}

ex::HwpFunctionText PyExtractHost::extract_from_hwp_hwp2txt(const std::string &path) {
    return host_call([&] {
        py::object r = utils_reader("extract_from_hwp_hwp2txt")(path_str(path));
        ex::HwpFunctionText out;
        // Recorded ahead of the None check, so the caller can name the type even when there is no
        // text.
        out.type_name = type_name(r);
        if (r.is_none()) return out;
        // Python's len, so a str is measured in code points while text holds UTF-8 bytes: two
        // Hangul syllables give length 2 and six bytes. An answer without a length raises here.
        out.length = py::len(r);
        if (PyUnicode_Check(r.ptr())) out.text = utf8_of(r);
        return out;
    });
}

std::optional<std::string> PyExtractHost::extract_from_hwp_hwp2html(const std::string &path) {
    return host_call([&]() -> std::optional<std::string> {
        py::object r = utils_reader("extract_from_hwp_hwp2html")(path_str(path));
        if (!truthy(r)) return std::nullopt;
        if (!PyUnicode_Check(r.ptr()))
            throw common::TypeError("extract_from_hwp_hwp2html returned " + type_name(r) + ", not str");
        return utf8_of(r);
    });
}

DocumentProcessor &PyExtractHost::processor() {
    // The cast needs the GIL only the first time; later calls use the kept pointer. A failed cast
    // throws before the assignment, so the next call tries again.
    if (!processor_) processor_ = call_python([&] { return self_.cast<std::shared_ptr<DocumentProcessor>>(); });
    return *processor_;
}

void PyExtractHost::count(const std::string &counter) {
    // A counter name that find does not know is ignored without an error.
    if (auto *c = processor().hwp_stats().find(counter)) c->fetch_add(1);
}

common::Value PyExtractHost::hwp_stats() { return processor().hwp_stats().to_value(); }

ex::TableOutcome PyExtractHost::process_excel_chunks(const std::string &path) {
    return table_chunker("_process_excel_chunks", path);
}

ex::TableOutcome PyExtractHost::process_csv_chunks(const std::string &path) {
    return table_chunker("_process_csv_chunks", path);
}

ex::TableOutcome PyExtractHost::table_chunker(const char *method, const std::string &path) {
    return host_call([&] {
        // Looked up on the Python object by name, so a subclass's override is the method called.
        py::object r = self_.attr(method)(path_str(path));
        ex::TableOutcome out;
        out.truthy = truthy(r);
        out.type_name = type_name(r);
        // Has to come last, since it empties r after its truth and type were read. A falsy answer
        // is held as well.
        out.value = hold(std::move(r));
        return out;
    });
}

// ---- results ----------------------------------------------------------------------

py::object extract_result_object(ex::ExtractResult &&result) {
    return std::visit(
        [](auto &&r) -> py::object {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, ex::NoResult>) {
                return py::none();
            } else if constexpr (std::is_same_v<T, ex::TextResult>) {
                // The text must be valid UTF-8, otherwise building the str raises.
                return py::str(r.text);
            } else if constexpr (std::is_same_v<T, ex::PageDocumentsResult>) {
                return py::dict("page_documents"_a = held(r.page_documents), "text"_a = py::none());
            } else if constexpr (std::is_same_v<T, ex::ChunkSetResult>) {
                py::list chunks;
                for (const auto &c : r.chunks) chunks.append(to_python(c));
                py::dict d("chunks"_a = chunks);
                // With no meta the key is absent from the dict, not None. When present, it is
                // either C++ data to convert or a host object to hand back as it was.
                if (r.meta)
                    d["meta"] = std::holds_alternative<Value>(*r.meta) ? to_python(std::get<Value>(*r.meta))
                                                                       : held(std::get<ex::HostRef>(*r.meta));
                return d;
            } else if constexpr (std::is_same_v<T, ex::HandoffMarker>) {
                py::dict d;
                // One flag key is written, never both: DURIVOV gives use_durivov, and any other
                // processor value gives use_paddleocr.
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

}  // namespace docmill::bind
