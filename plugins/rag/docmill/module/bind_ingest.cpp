// The Python face of single-file ingestion and the document status records:
// DocumentProcessor.process_document, update_doc_status and
// get_processing_status. Ingestion runs with the GIL released; the
// collaborators below take it back for each Python call they make.
#include "common/errors.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "common/py/value.hpp"
#include "common/redis/client.hpp"
#include "plugins/rag/docmill/module/bind_processor.hpp"
#include "plugins/rag/docmill/module/registry.hpp"
#include "plugins/rag/docmill/processor/doc_status.hpp"
#include "plugins/rag/docmill/processor/embedding.hpp"
#include "plugins/rag/docmill/processor/ingest/ingest.hpp"
#include "plugins/rag/docmill/processor/ingest/run.hpp"
#include "plugins/rag/docmill/processor/ingest/timings.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::bind {

namespace {

using common::Value;
using common::py_value::to_python;
namespace ig = docmill::ingest;

py::handle g_module;

bool truth(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool equals_true(py::handle obj) {
    int r = PyObject_RichCompareBool(obj.ptr(), Py_True, Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A value as a record value; one JSON cannot hold keeps its str().
Value value_of(py::handle v) {
    try {
        return common::py_value::to_value(v);
    } catch (py::error_already_set &e) {
        if (common::py_util::is_interrupt(e)) throw;
    } catch (const common::Error &) {
    }
    return common::py_util::str_of(v);
}

Value dict_value(py::handle d) {
    Value out = Value::object();
    for (auto item : py::reinterpret_borrow<py::dict>(d))
        out[common::py_util::str_of(item.first)] = value_of(item.second);
    return out;
}

std::vector<double> float_list(py::handle seq) {
    std::vector<double> out;
    for (py::handle x : py::iter(seq)) out.push_back(py::float_(py::reinterpret_borrow<py::object>(x)).cast<double>());
    return out;
}

template <class F>
auto with_python(F &&f) -> decltype(f()) {
    py::gil_scoped_acquire gil;
    try {
        return f();
    } catch (py::error_already_set &e) {
        common::py_util::throw_host_error(e);
    }
}

ig::PageDocument page_document(py::handle item) {
    ig::PageDocument p;
    py::object content, metadata;
    if (py::hasattr(item, "page_content")) {
        content = item.attr("page_content");
        metadata = py::getattr(item, "metadata", py::dict());
    } else if (PyDict_Check(item.ptr())) {
        py::dict d = py::reinterpret_borrow<py::dict>(item);
        content = d.contains("page_content") ? py::object(d["page_content"]) : py::str("");
        metadata = d.contains("metadata") ? py::object(d["metadata"]) : py::dict();
    } else {
        content = py::str(item);
        metadata = py::dict();
    }
    if (!PyUnicode_Check(content.ptr())) throw common::TypeError("page_content must be str");
    p.text = common::py_util::utf8_of(content);
    p.metadata = PyDict_Check(metadata.ptr()) ? dict_value(metadata) : Value::object();
    return p;
}

ig::Extracted extracted_of(py::handle r) {
    ig::Extracted out;
    if (r.is_none() || !truth(r)) return out;
    if (PyUnicode_Check(r.ptr())) {
        out.kind = ig::Extracted::Kind::TEXT;
        out.text = common::py_util::utf8_of(r);
        return out;
    }
    out.other_type = Py_TYPE(r.ptr())->tp_name;
    if (!PyDict_Check(r.ptr())) {
        out.kind = ig::Extracted::Kind::OTHER;
        return out;
    }
    py::dict d = py::reinterpret_borrow<py::dict>(r);
    out.map_entries = static_cast<size_t>(PyDict_Size(d.ptr()));
    if (d.contains("use_durivov") && equals_true(d["use_durivov"])) {
        out.kind = ig::Extracted::Kind::VISION_MARKER;
        out.map = dict_value(d);
    } else if (d.contains("use_paddleocr") && equals_true(d["use_paddleocr"])) {
        out.kind = ig::Extracted::Kind::OCR_MARKER;
        out.map = dict_value(d);
    } else if (d.contains("chunks")) {
        out.kind = ig::Extracted::Kind::CHUNK_SET;
        out.map = Value::object();
        Value chunks = Value::array();
        py::object items = d["chunks"];
        if (!PyList_Check(items.ptr()) && !PyTuple_Check(items.ptr())) throw common::TypeError("chunks must be a list");
        for (py::handle c : items) chunks.push_back(value_of(c));
        out.map["chunks"] = std::move(chunks);
        if (d.contains("meta")) out.map["meta"] = value_of(d["meta"]);
    } else if (d.contains("page_documents")) {
        out.kind = ig::Extracted::Kind::PAGE_DOCUMENTS;
        for (py::handle p : py::iter(d["page_documents"])) out.pages.push_back(page_document(p));
    } else {
        out.kind = ig::Extracted::Kind::OTHER;
    }
    return out;
}

// The processor's methods and the module's functions, looked up at each call
// so the host (or a test) may replace them.
class PyIngestHost final : public ig::IngestHost {
  public:
    explicit PyIngestHost(py::object self) : self_(std::move(self)) {}
    ~PyIngestHost() override {
        py::gil_scoped_acquire gil;
        self_ = py::object();
        settings_ = py::object();
    }

    ig::Extracted extract_text(const std::string &path, const Value &settings) override {
        return with_python(
            [&] { return extracted_of(self_.attr("extract_text")(py::str(path), settings_of(settings))); });
    }

    Value enhanced_embedding(const std::string &text, const Value &metadata, const Value &settings) override {
        return with_python([&] {
            py::object r =
                self_.attr("_create_enhanced_embedding")(py::str(text), to_python(metadata), settings_of(settings));
            if (!PyDict_Check(r.ptr())) throw common::TypeError("the enhanced embedding is not a map");
            return value_of(r);
        });
    }

    std::optional<std::vector<double>> image_file_embedding(const std::string &path) override {
        return with_python([&]() -> std::optional<std::vector<double>> {
            py::object fn = py::getattr(g_module, "create_image_file_embedding", py::none());
            if (fn.is_none()) {
                logger().info("이미지 임베딩 모델이 로드되지 않았습니다");
                return std::nullopt;
            }
            py::object r = fn(py::str(path));
            if (r.is_none()) return std::nullopt;
            return float_list(r);
        });
    }

    std::string original_modification_date(const std::string &path) override {
        bool present = with_python([&] { return py::hasattr(g_module, "get_original_modification_date"); });
        if (!present) return ig::file_mtime_utc_iso(path);
        return with_python([&] {
            py::object r = g_module.attr("get_original_modification_date")(py::str(path));
            return r.is_none() ? std::string() : common::py_util::str_of(r);
        });
    }

    std::optional<std::vector<Value>> current_image_pages() override {
        return with_python([&]() -> std::optional<std::vector<Value>> {
            py::object files = py::getattr(self_, "_current_image_files", py::none());
            if (files.is_none() || !PyDict_Check(files.ptr())) return std::nullopt;
            std::vector<Value> keys;
            for (auto item : py::reinterpret_borrow<py::dict>(files)) keys.push_back(value_of(item.first));
            return keys;
        });
    }

  private:
    // One Python dict for the call's settings, made on first use (GIL held).
    py::object settings_of(const Value &settings) {
        if (!settings_) settings_ = to_python(settings);
        return settings_;
    }

    py::object self_;
    py::object settings_;
};

// get_global_postgresql() once the processor has a store pair, init_postgresql()
// on its first call; the pair is written to the processor.
class PyStoreBinder final : public ig::StoreBinder {
  public:
    explicit PyStoreBinder(py::object self) : self_(std::move(self)) {}
    ~PyStoreBinder() override {
        py::gil_scoped_acquire gil;
        self_ = py::object();
    }
    docmill::store::WrapperPtr bind() override {
        return with_python([&]() -> docmill::store::WrapperPtr {
            const bool bound = py::hasattr(self_, "client");
            py::object pair = g_module.attr(bound ? "get_global_postgresql" : "init_postgresql")();
            py::object client = pair[py::int_(0)], collection = pair[py::int_(1)];
            self_.attr("client") = client;
            self_.attr("collection") = collection;
            if (client.is_none() || collection.is_none()) return nullptr;
            return collection.cast<docmill::store::WrapperPtr>();
        });
    }

  private:
    py::object self_;
};

[[noreturn]] void raise_connection_error(const std::exception &e) {
    PyErr_SetString(PyExc_ConnectionError, e.what());
    throw py::error_already_set();
}

py::object process_document_py(py::object self, py::object file_path, py::object user_id,
                               py::object skip_image_processing, py::object temp_settings) {
    ig::IngestArgs args;
    args.file_path = common::py_util::require_str(file_path, "file_path");
    args.user_id = user_id.is_none() ? Value(nullptr) : value_of(user_id);
    args.skip_image_processing = truth(skip_image_processing);
    if (!temp_settings.is_none())
        args.temp_settings = dict_value(common::py_util::require_dict(temp_settings, "temp_settings"));
    auto snap = self.cast<std::shared_ptr<DocumentProcessor>>()->snapshot();
    args.processor_text_only = snap ? snap->process_text_only : Value(false);

    PyIngestHost host(self);
    PyStoreBinder store(self);
    ig::IngestDeps deps;
    deps.host = &host;
    deps.store = &store;
    Value result;
    try {
        py::gil_scoped_release nogil;
        result = ig::process_document(args, deps);
    } catch (const Interrupt &i) {
        std::rethrow_exception(i.original);
    } catch (const common::redis::ConnectionError &e) {
        raise_connection_error(e);
    }
    return to_python(result);
}

void update_doc_status_py(py::object filename, py::object step, py::object step_label, py::object extra) {
    Value name = value_of(filename);
    std::string s = common::py_util::require_str(step, "step");
    std::optional<std::string> label;
    if (!step_label.is_none()) label = common::py_util::str_of(step_label);
    std::optional<Value> extra_value;
    if (!extra.is_none() && truth(extra)) {
        // A value without a JSON form fails here, before anything is written.
        Value e = Value::object();
        for (auto item : common::py_util::require_dict(extra, "extra"))
            e[common::py_util::str_of(item.first)] = common::py_value::to_value(item.second);
        extra_value = std::move(e);
    }
    try {
        py::gil_scoped_release nogil;
        update_doc_status(name, s, label, extra_value ? &*extra_value : nullptr);
    } catch (const common::redis::ConnectionError &e) {
        raise_connection_error(e);
    }
}

py::object get_processing_status_py() {
    Value out;
    {
        py::gil_scoped_release nogil;
        out = get_processing_status();
    }
    return to_python(out);
}

void set_redis_endpoint_py(const std::string &host, int port, int db) {
    common::redis::Endpoint e;
    e.host = host;
    e.port = port;
    e.db = db;
    common::redis::set_default_endpoint(e);
}

// Where ingestion time went since the last reset, for the ingestion benchmark.
py::dict ingest_timings_py(bool reset) {
    using namespace pybind11::literals;
    auto t = ig::timing_totals();
    if (reset) ig::reset_timings();
    auto ns = [&](ig::Phase p) { return t.ns[static_cast<size_t>(p)]; };
    return py::dict("calls"_a = t.calls, "total_ns"_a = ns(ig::Phase::TOTAL), "check_ns"_a = ns(ig::Phase::CHECK),
                    "extraction_ns"_a = ns(ig::Phase::EXTRACTION), "chunking_ns"_a = ns(ig::Phase::CHUNKING),
                    "scores_ns"_a = ns(ig::Phase::SCORES), "embedding_ns"_a = ns(ig::Phase::EMBEDDING),
                    "storage_ns"_a = ns(ig::Phase::STORAGE), "status_ns"_a = ns(ig::Phase::STATUS));
}

}  // namespace

void register_ingest(py::module_ &m) {
    g_module = m;
    auto cls = processor_class(m);
    cls.def("process_document", &process_document_py, py::arg("file_path"), py::arg("user_id") = py::none(),
            py::arg("skip_image_processing") = false, py::arg("temp_settings") = py::none());
    m.def("update_doc_status", &update_doc_status_py, py::arg("filename"), py::arg("step"),
          py::arg("step_label") = py::none(), py::arg("extra") = py::none());
    m.def("get_processing_status", &get_processing_status_py);
    // The Redis endpoint of status records and every other Redis user of the module.
    m.def("_set_redis_endpoint", &set_redis_endpoint_py, py::arg("host") = "127.0.0.1", py::arg("port") = 6379,
          py::arg("db") = 0);
    m.def("_ingest_timings", &ingest_timings_py, py::arg("reset") = false);
}

DOCMILL_BINDING(150, register_ingest);

}  // namespace docmill::bind
