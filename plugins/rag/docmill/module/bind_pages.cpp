// The page conversions as DocumentProcessor methods:
// _convert_single_page_to_documents and _convert_durivov_to_documents. Each
// checks its arguments, reads the page results into PageInput, converts
// without the GIL and hands the chunks back as the module's Documents.
#include "common/errors.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "common/py/value.hpp"
#include "plugins/rag/docmill/module/bind_processor.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/module/registry.hpp"
#include "plugins/rag/docmill/processor/pages/page_records.hpp"

namespace docmill::bind {

namespace {

using common::Value;
using common::py_util::kind_name;
using common::py_util::raise_arg_type;
using common::py_util::str_of;
using common::py_util::truthy;
using common::py_util::utf8_of;
using common::py_util::without_gil;
using pages::PageInput;

// d.get(key): a borrowed entry, or null when the key is absent.
py::handle entry(const py::dict &d, const char *key) {
    PyObject *v = PyDict_GetItemString(d.ptr(), key);
    return py::handle(v);
}

// Copies what the converter needs out of the dict while the GIL is held, so the conversion can
// later run without touching Python. An absent key leaves the PageInput default. A key holding
// None counts as present, because entry() returns a non-null handle for it.
PageInput page_input(py::handle obj) {
    if (!PyDict_Check(obj.ptr())) throw common::TypeError("a page result must be a dict, not " + kind_name(obj));
    auto d = py::reinterpret_borrow<py::dict>(obj);
    PageInput p;
    if (py::handle v = entry(d, "page_num")) {
        p.has_page_num = true;
        p.page_num = record_value(v);
        p.page_num_text = str_of(v);
    }
    // Markdown that is not a str raises nothing here. Its kind and truth value are recorded
    // instead, so the converter can decide what to do with it. An entry of None takes this branch
    // too.
    if (py::handle v = entry(d, "markdown")) {
        if (PyUnicode_Check(v.ptr())) {
            p.markdown = utf8_of(v);
        } else {
            p.markdown_is_text = false;
            p.markdown_kind = kind_name(v);
            p.markdown_true = truthy(v);
        }
    }
    // A falsy entry such as None or "" means no error, and its text is then not read.
    if (py::handle v = entry(d, "error")) {
        p.error = truthy(v);
        if (p.error) p.error_text = str_of(v);
    }
    // Presence and type are judged separately: "" is text but counts as no description, while the
    // number 5 counts as a description that is not text.
    if (py::handle v = entry(d, "page_visual_description")) {
        p.has_description = truthy(v);
        if (PyUnicode_Check(v.ptr()))
            p.description = utf8_of(v);
        else
            p.description_is_text = false;
    }
    // Zero stands for an absent key. An empty count is kept for images whose length could not be
    // taken.
    p.image_count = 0;
    if (py::handle v = entry(d, "images")) {
        Py_ssize_t n = PyObject_Length(v.ptr());
        if (n < 0) {
            // PyObject_Length returned -1 with a Python error pending; constructing this object
            // takes that error over. An interrupt is rethrown, while any other error becomes data.
            // A list of three images gives 3, but None has no length, so the count is emptied and
            // images_failure holds the TypeError's text.
            py::error_already_set e;
            if (common::py_util::is_interrupt(e)) throw e;
            p.image_count.reset();
            p.images_failure = str_of(e.value());
        } else {
            p.image_count = static_cast<int64_t>(n);
        }
    }
    if (py::handle v = entry(d, "total_pages")) p.total_pages = record_value(v);
    if (py::handle v = entry(d, "extraction_method"))
        p.paddleocr_method = PyUnicode_Check(v.ptr()) && utf8_of(v) == "paddleocr";
    if (py::handle v = entry(d, "block_metadata")) {
        // None or an empty dict counts as no block, so the other block fields keep their defaults.
        p.has_block = truthy(v);
        if (p.has_block) {
            p.block_text = str_of(v);
            if (PyDict_Check(v.ptr())) {
                auto block = py::reinterpret_borrow<py::dict>(v);
                // The fallback applies only when the key is absent; a key present with None still
                // goes through record_value. A missing bbox becomes an empty array, the other
                // fields null.
                auto field = [&](const char *key, Value fallback) {
                    py::handle f = entry(block, key);
                    return f ? record_value(f) : fallback;
                };
                p.block_id = field("block_id", nullptr);
                p.block_order = field("block_order", nullptr);
                p.block_label = field("block_label", nullptr);
                p.block_type = field("type", nullptr);
                p.bbox = field("bbox", Value::array());
            } else {
                // A truthy value that is not a dict keeps only its text and kind for the
                // converter.
                p.block_is_map = false;
                p.block_kind = kind_name(v);
            }
        }
    }
    if (py::handle v = entry(d, "is_truncated")) p.is_truncated = record_value(v);
    if (py::handle v = entry(d, "finish_reason")) p.finish_reason = record_value(v);
    if (py::handle v = entry(d, "input_tokens")) p.input_tokens = record_value(v);
    return p;
}

void check_map(py::handle obj, const char *param) {
    if (!PyDict_Check(obj.ptr())) raise_arg_type(param, "dict", obj);
}

// None becomes a null Value, so the converters receive one type whether or not there is a user.
Value user_id_of(py::handle obj) {
    auto id = common::py_util::read_optional_str(obj, "user_id");
    return id ? Value(*id) : Value();
}

// Builds Python objects, so it must run with the GIL held, after the conversion has returned. No
// chunks give an empty list.
py::object documents(std::vector<pages::PageChunk> &chunks, py::handle shared_timestamp = py::handle()) {
    py::object document = core_module().attr("Document");
    py::list out;
    for (auto &chunk : chunks) {
        py::object metadata = common::py_value::to_python(chunk.metadata);
        // Replaces the timestamp of each chunk with the same Python object. Without a shared
        // timestamp the converted metadata stays as it is.
        if (shared_timestamp) metadata["timestamp"] = shared_timestamp;
        out.append(document(py::str(chunk.page_content), metadata));
    }
    return out;
}

py::object convert_single_page(py::object, py::object page_result, py::object file_path, py::object user_id,
                               py::object settings) {
    // The four arguments are checked in signature order before the page's contents are read, so a
    // wrong argument type is reported ahead of a bad entry inside the dict.
    check_map(page_result, "page_result");
    std::string path = common::py_util::read_path(file_path, "file_path");
    Value owner = user_id_of(user_id);
    check_map(settings, "settings");
    PageInput page = page_input(page_result);
    Value config = record_map(settings);
    // The lambda uses only the C++ copies made above. Anything new it needs from Python has to be
    // read before this point.
    auto chunks = without_gil([&] { return pages::convert_single_page(page, path, owner, config); });
    return documents(chunks);
}

py::object convert_whole_run(py::object, py::object durivov_results, py::object file_path, py::object user_id,
                             py::object settings) {
    // Only a list or a subclass of it passes; a tuple or generator raises.
    if (!PyList_Check(durivov_results.ptr())) raise_arg_type("durivov_results", "list", durivov_results);
    std::string path = common::py_util::read_path(file_path, "file_path");
    Value owner = user_id_of(user_id);
    check_map(settings, "settings");
    std::vector<PageInput> inputs;
    // Order is kept. One entry that is not a dict raises here, before any page of the run is
    // converted.
    for (py::handle entry : durivov_results) inputs.push_back(page_input(entry));
    Value config = record_map(settings);
    auto run = without_gil([&] { return pages::convert_whole_run(inputs, path, owner, config); });
    const auto &t = run.current_time;
    // The run's single clock reading becomes one datetime without a time zone, built once the GIL
    // is held again and shared by the run's Documents.
    py::object timestamp = common::py_util::import_cached("datetime")
                               .attr("datetime")(t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond);
    return documents(run.chunks, timestamp);
}

void register_pages(py::module_ &m) {
    auto cls = processor_class(m);
    cls.def("_convert_single_page_to_documents", &convert_single_page, py::arg("page_result"), py::arg("file_path"),
            py::arg("user_id"), py::arg("settings"),
            "One page result of the OCR or vision page processors as chunk Documents (page, markdown-heading\n"
            "or recursive strategy); [] for a failed or empty page.");
    cls.def("_convert_durivov_to_documents", &convert_whole_run, py::arg("durivov_results"), py::arg("file_path"),
            py::arg("user_id"), py::arg("settings"),
            "Every page result of a finished vision run as one list of chunk Documents with run facts and\n"
            "quality scores.");
}

}  // namespace

DOCMILL_BINDING(170, register_pages);

}  // namespace docmill::bind
