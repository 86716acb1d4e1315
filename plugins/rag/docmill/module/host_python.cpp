#include "plugins/rag/docmill/module/host_python.hpp"

#include <unordered_map>

#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/interop.hpp"
#include "common/py/pg_value.hpp"
#include "common/py/value.hpp"
#include "plugins/rag/docmill/chunking/records.hpp"
#include "plugins/rag/docmill/chunking/split_text.hpp"
#include "plugins/rag/docmill/graph/graph_store.hpp"
#include "plugins/rag/docmill/module/bind_processor.hpp"
#include "plugins/rag/docmill/module/semantic_host.hpp"
#include "plugins/rag/docmill/processor/extract/timings.hpp"
#include "plugins/rag/docmill/processor/ingest/run.hpp"
#include "plugins/rag/docmill/processor/query_cache.hpp"
#include "plugins/rag/docmill/search/text_embeddings.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/settings/rag_settings.hpp"
#include "plugins/rag/docmill/store/embedding_markers.hpp"
#include "plugins/rag/docmill/store/shared_pool.hpp"

namespace docmill::bind {

using common::Value;
using common::py_util::call_python;
using common::py_util::text_of;
using common::py_util::truthy;
using common::py_util::type_name;
using common::py_util::utf8_of;
using common::py_value::to_python;
using common::py_value::to_value;
using namespace pybind11::literals;
namespace ex = docmill::extract;

// ---- shared basics -----------------------------------------------------------

namespace {
py::module_ *g_core = nullptr;  // kept for the process: the module outlives every call
}

void set_core_module(py::module_ m) { g_core = new py::module_(std::move(m)); }

py::module_ &core_module() { return *g_core; }

py::object module_logger() { return core_module().attr("logger"); }

std::optional<std::string> host_get_var(const std::string &name) {
    return call_python([&]() -> std::optional<std::string> {
        py::object v = core_module().attr("getVarVal")(py::str(name));
        if (v.is_none()) return std::nullopt;
        std::string s = text_of(v);
        if (s.empty()) return std::nullopt;
        return s;
    });
}

// ---- processor ------------------------------------------------------------------

namespace {

// A reply of the host's Redis client as text (clients made without
// decode_responses answer bytes).
std::string reply_text(py::handle obj) {
    if (PyBytes_Check(obj.ptr())) {
        std::string raw = obj.cast<std::string>();
        py::object decoded = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "strict"));
        if (!decoded) throw py::error_already_set();
        return utf8_of(decoded);
    }
    return text_of(obj);
}

class PyModel final : public EmbeddingModel {
  public:
    explicit PyModel(py::object obj) : obj_(std::move(obj)) {}
    ~PyModel() override {
        py::gil_scoped_acquire gil;
        obj_ = py::object();
    }
    Vector embed_query(const std::string &text) override {
        return call_python([&] {
            py::object r = obj_.attr("embed_query")(py::str(text));
            Vector v;
            if (r.is_none()) return v;
            if (!PyList_Check(r.ptr()))
                throw ForeignError("embed_query returned " + type_name(r) + ", not a list of floats");
            v.reserve(static_cast<size_t>(PyList_GET_SIZE(r.ptr())));
            for (auto item : r) {
                double d = PyFloat_AsDouble(item.ptr());
                if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
                v.push_back(d);
            }
            return v;
        });
    }

  private:
    py::object obj_;
};

class PyQuestionGenerator final : public QuestionGenerator {
  public:
    explicit PyQuestionGenerator(py::object obj) : obj_(std::move(obj)) {}
    ~PyQuestionGenerator() override {
        py::gil_scoped_acquire gil;
        obj_ = py::object();
    }
    Value generate_questions_and_keywords(const std::string &chunk_text) override {
        return call_python([&] { return to_value(obj_.attr("generate_questions_and_keywords")(py::str(chunk_text))); });
    }

  private:
    py::object obj_;
};

class PyRedis final : public RedisOps {
  public:
    explicit PyRedis(py::object client) : client_(std::move(client)) {}
    ~PyRedis() override {
        py::gil_scoped_acquire gil;
        client_ = py::object();
    }
    void publish(const std::string &channel, const std::string &message) override {
        call_python([&] { client_.attr("publish")(py::str(channel), py::str(message)); });
    }
    void hset(const std::string &key, const std::vector<std::pair<std::string, std::string>> &fields) override {
        call_python([&] {
            py::dict mapping;
            for (const auto &[k, v] : fields) mapping[py::str(k)] = py::str(v);
            client_.attr("hset")(py::str(key), py::arg("mapping") = mapping);
        });
    }
    std::pair<std::string, std::vector<std::string>> scan(const std::string &cursor,
                                                          const std::string &match) override {
        return call_python([&] {
            py::object r = client_.attr("scan")(py::arg("cursor") = py::int_(std::stoll(cursor)),
                                                py::arg("match") = py::str(match));
            py::sequence pair = r.cast<py::sequence>();
            std::pair<std::string, std::vector<std::string>> out;
            out.first = reply_text(pair[0]);
            for (auto key : pair[1].cast<py::iterable>()) out.second.push_back(reply_text(key));
            return out;
        });
    }
    std::vector<std::pair<std::string, std::string>> hgetall(const std::string &key) override {
        return call_python([&] {
            std::vector<std::pair<std::string, std::string>> out;
            py::object r = client_.attr("hgetall")(py::str(key));
            if (r.is_none()) return out;
            for (auto item : r.cast<py::dict>()) out.emplace_back(reply_text(item.first), reply_text(item.second));
            return out;
        });
    }

  private:
    py::object client_;
};

}  // namespace

namespace {
thread_local ModelUseScope *t_model_use = nullptr;
}  // namespace

ModelUseScope::ModelUseScope() : outer_(t_model_use) { t_model_use = this; }

ModelUseScope::~ModelUseScope() { t_model_use = outer_; }

std::optional<std::string> ModelUseScope::sole_own_model() const {
    if (foreign_ || identities_.empty()) return std::nullopt;
    for (const auto &id : identities_)
        if (id != identities_.front()) return std::nullopt;
    return identities_.front();
}

void ModelUseScope::note(const std::optional<std::string> &identity) {
    if (!t_model_use) return;
    if (identity)
        t_model_use->identities_.push_back(*identity);
    else
        t_model_use->foreign_ = true;
}

std::shared_ptr<EmbeddingModel> PyModelSource::get(bool force_cpu) {
    return call_python([&]() -> std::shared_ptr<EmbeddingModel> {
        if (!snap_) throw ForeignError("'DocumentProcessor' object has no attribute 'settings'");
        py::object getter = core_module().attr("get_embedding_model");
        py::object settings = to_python(snap_->settings);
        py::object logger = module_logger();
        py::object model = force_cpu ? getter(settings, logger, py::arg("force_cpu") = true) : getter(settings, logger);
        if (model.is_none()) return nullptr;
        std::optional<NativeModel> native = native_model_of(model);
        ModelUseScope::note(native ? std::optional<std::string>(native->model->identity()) : std::nullopt);
        return std::make_shared<PyModel>(std::move(model));
    });
}

std::shared_ptr<EmbeddingModel> host_embedding_model(py::object model) {
    return std::make_shared<PyModel>(std::move(model));
}

std::unique_ptr<QuestionGenerator> make_question_generator() {
    return call_python([] {
        py::object cls = core_module().attr("QuestionBasedEmbeddingGenerator");
        return std::unique_ptr<QuestionGenerator>(std::make_unique<PyQuestionGenerator>(cls()));
    });
}

std::unique_ptr<RedisOps> redis_of(py::handle self) {
    py::object client = py::getattr(self, "redis_client", py::none());
    if (client.is_none()) return nullptr;
    return std::make_unique<PyRedis>(std::move(client));
}

size_t PyCache::size() const { return py::len(obj); }

std::vector<py::object> PyCache::keys() const {
    std::vector<py::object> out;
    for (auto k : py::list(obj.attr("keys")())) out.push_back(py::reinterpret_borrow<py::object>(k));
    return out;
}

void PyCache::erase(const py::object &key) const {
    if (PyObject_DelItem(obj.ptr(), key.ptr()) < 0) throw py::error_already_set();
}

PyConverterSlot::~PyConverterSlot() {
    py::gil_scoped_acquire gil;
    self_ = py::object();
}

bool PyConverterSlot::filled() {
    return call_python([&] { return !py::getattr(self_, "libreoffice_manager", py::none()).is_none(); });
}

void PyConverterSlot::fill() {
    call_python([&] { self_.attr("libreoffice_manager") = core_module().attr("LibreOfficeManager")(); });
}

void PyConverterSlot::clear() {
    call_python([&] { self_.attr("libreoffice_manager") = py::none(); });
}

// ---- extraction -------------------------------------------------------------------

namespace {

// Made and released under the GIL (the destructor takes it when a result is dropped in C++).
struct PyHeld : ex::HostValue {
    explicit PyHeld(py::object o) : obj(std::move(o)) {}
    ~PyHeld() override {
        py::gil_scoped_acquire gil;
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
    ex::ScopedTimer timer(ex::Phase::HOST_CALLS);
    return call_python(std::forward<F>(f));
}

}  // namespace

ex::HostRef hold(py::object o) { return std::make_shared<PyHeld>(std::move(o)); }

py::object held(const ex::HostRef &ref) {
    auto *h = dynamic_cast<const PyHeld *>(ref.get());
    return h ? h->obj : py::none();
}

PyExtractHost::~PyExtractHost() {
    py::gil_scoped_acquire gil;
    self_ = py::object();
}

std::optional<std::string> PyExtractHost::normalize_path(const std::string &path) {
    return host_call([&]() -> std::optional<std::string> {
        py::object r = utils_reader("normalize_path")(path_str(path));
        if (!truthy(r)) return std::nullopt;
        return path_bytes(PyUnicode_Check(r.ptr()) ? r : py::str(r));
    });
}

ex::PdfPages PyExtractHost::extract_pdf_documents(const std::string &path, const std::string &pkg, bool docling) {
    return host_call([&] {
        py::object fn = utils_reader("extract_from_pdf");
        py::object r = docling
                           ? fn(path_str(path), "docling_mode"_a = "normal", "return_documents"_a = true, "pkg"_a = pkg)
                           : fn(path_str(path), "return_documents"_a = true, "pkg"_a = pkg);
        size_t n = PyList_Check(r.ptr()) ? static_cast<size_t>(PyList_GET_SIZE(r.ptr())) : 0;
        return ex::PdfPages{hold(std::move(r)), n};
    });
}

ex::HostText PyExtractHost::extract_pdf_text(const std::string &path, const std::string &pkg) {
    return host_call([&] {
        py::object r = utils_reader("extract_from_pdf")(path_str(path), "pkg"_a = pkg);
        // Handed back unchanged, whatever it is.
        if (r.is_none()) return ex::HostText{};
        return ex::HostText{std::nullopt, hold(std::move(r))};
    });
}

ex::ConverterOutput PyExtractHost::convert_markdown(const std::string &path) {
    return host_call([&] {
        py::object r =
            utils_reader("convert_markdown")("input_source"_a = path_str(path), "return_content_only"_a = true);
        ex::ConverterOutput out;
        if (!PyDict_Check(r.ptr()) || PyDict_Size(r.ptr()) == 0) return out;
        py::dict d = py::reinterpret_borrow<py::dict>(r);
        if (!d.contains("content")) return out;
        py::object content = d["content"];
        if (!truthy(content)) return out;
        if (!PyUnicode_Check(content.ptr()))
            throw common::TypeError("convert_markdown content must be str, not " + type_name(content));
        out.usable = true;
        out.content = utf8_of(content);
        if (d.contains("meta")) out.meta = hold(d["meta"]);
        return out;
    });
}

std::optional<std::string> PyExtractHost::extract_from_doc(const std::string &path) {
    return host_call([&]() -> std::optional<std::string> {
        py::object r = utils_reader("extract_from_doc")(path_str(path));
        if (!truthy(r)) return std::nullopt;
        if (!PyUnicode_Check(r.ptr()))
            throw common::TypeError("extract_from_doc returned " + type_name(r) + ", not str");
        return utf8_of(r);
    });
}

bool PyExtractHost::libreoffice_manager_available() {
    return host_call([&] { return truthy(self_.attr("get_libreoffice_manager")()); });
}

// ---- the HWP chain's collaborators ----------------------------------------------

std::string PyExtractHost::utils_file() {
    return host_call([&] { return common::py_util::str_of(core_module().attr("utils").attr("__file__")); });
}

std::string PyExtractHost::python_path_head() {
    return host_call([&] {
        py::object path = py::module_::import("sys").attr("path");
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
        if (!PyUnicode_Check(r.ptr())) throw common::TypeError("clean_hwp_text returned " + type_name(r) + ", not str");
        return utf8_of(r);
    });
}

ex::HwpFunctionText PyExtractHost::extract_from_hwp_hwp2txt(const std::string &path) {
    return host_call([&] {
        py::object r = utils_reader("extract_from_hwp_hwp2txt")(path_str(path));
        ex::HwpFunctionText out;
        out.type_name = type_name(r);
        if (r.is_none()) return out;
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
    if (!processor_) processor_ = call_python([&] { return self_.cast<std::shared_ptr<DocumentProcessor>>(); });
    return *processor_;
}

void PyExtractHost::count(const std::string &counter) {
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
        py::object r = self_.attr(method)(path_str(path));
        ex::TableOutcome out;
        out.truthy = truthy(r);
        out.type_name = type_name(r);
        out.value = hold(std::move(r));
        return out;
    });
}

// ---- search -------------------------------------------------------------------------

PySearcherHost::~PySearcherHost() {
    py::gil_scoped_acquire gil;
    state_ = py::object();
    query_ = py::object();
}

Value PySearcherHost::connection_config() {
    return call_python([&] { return to_value(core_module().attr("get_db_connection_config")()); });
}

void PySearcherHost::load_model() {
    call_python([&] {
        state_.attr("embedding_model") = core_module().attr("get_embedding_model")(state_.attr("temp_settings"));
    });
}

bool PySearcherHost::has_model() {
    return call_python([&] { return !state_.attr("embedding_model").is_none(); });
}

std::vector<double> PySearcherHost::embed_query() {
    return call_python([&] {
        py::object model = state_.attr("embedding_model");
        if (model.is_none()) throw common::Error("'NoneType' object has no attribute 'embed_query'");
        return common::py_util::read_double_vector(model.attr("embed_query")(query_));
    });
}

search::Owner PySearcherHost::owner() {
    return call_python([&] {
        py::object user_id = state_.attr("user_id");
        return search::Owner{common::py_pg::to_param(user_id), to_value(user_id)};
    });
}

std::string PySearcherHost::owner_text() {
    return call_python([&] { return text_of(state_.attr("user_id")); });
}

search::Threshold PySearcherHost::threshold(const char *key, double fallback) {
    // Looking a threshold up or comparing with it may fail: the failure is kept
    // and raised only when a hit reaches that test, as the comparison would.
    return call_python([&]() -> search::Threshold {
        py::object settings = state_.attr("temp_settings");
        if (settings.is_none()) return {fallback, {}};
        try {
            py::object v = settings.attr("get")(key, fallback);
            if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return {v.cast<double>(), {}};
            return {0, "'>=' not supported between instances of 'float' and '" + type_name(v) + "'"};
        } catch (py::error_already_set &e) {
            if (common::py_util::is_interrupt(e)) throw;
            return {0, common::py_util::str_of(e.value())};
        }
    });
}

// ---- ingestion ----------------------------------------------------------------------

namespace {

namespace ig = docmill::ingest;

bool equals_true(py::handle obj) {
    int r = PyObject_RichCompareBool(obj.ptr(), Py_True, Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

ig::PageDocument page_document(py::handle item, const ExtractedRules &rules) {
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
    if (rules.none_content_is_empty && content.is_none()) content = py::str("");
    if (!PyUnicode_Check(content.ptr())) throw common::TypeError("page_content must be str");
    p.text = utf8_of(content);
    p.metadata = PyDict_Check(metadata.ptr()) ? record_map(metadata) : Value::object();
    return p;
}

void read_chunk_set(py::dict d, const ExtractedRules &rules, ig::Extracted &out) {
    out.kind = ig::Extracted::Kind::CHUNK_SET;
    out.map = Value::object();
    py::object items = d["chunks"];
    if (PyList_Check(items.ptr()) || PyTuple_Check(items.ptr())) {
        Value chunks = Value::array();
        for (py::handle c : items) chunks.push_back(record_value(c));
        out.map["chunks"] = std::move(chunks);
    } else if (rules.record_other_chunks) {
        out.map["chunks"] = record_value(items);
    } else {
        throw common::TypeError("chunks must be a list");
    }
    if (d.contains("meta")) out.map["meta"] = record_value(d["meta"]);
}

void read_page_documents(py::dict d, const ExtractedRules &rules, ig::Extracted &out) {
    out.kind = ig::Extracted::Kind::PAGE_DOCUMENTS;
    for (py::handle p : py::iter(d["page_documents"])) out.pages.push_back(page_document(p, rules));
}

}  // namespace

Value record_value(py::handle v) {
    try {
        return to_value(v);
    } catch (py::error_already_set &e) {
        if (common::py_util::is_interrupt(e)) throw;
    } catch (const common::Error &) {
    }
    return common::py_util::str_of(v);
}

Value record_map(py::handle dict) {
    Value out = Value::object();
    for (auto item : py::reinterpret_borrow<py::dict>(dict))
        out[common::py_util::str_of(item.first)] = record_value(item.second);
    return out;
}

ig::Extracted extracted_of(py::handle r, const ExtractedRules &rules) {
    ig::Extracted out;
    if (r.is_none() || !truthy(r)) return out;
    if (PyUnicode_Check(r.ptr())) {
        out.kind = ig::Extracted::Kind::TEXT;
        out.text = utf8_of(r);
        return out;
    }
    out.other_type = rules.plain_type_name ? type_name(r) : std::string(Py_TYPE(r.ptr())->tp_name);
    if (!PyDict_Check(r.ptr())) {
        out.kind = ig::Extracted::Kind::OTHER;
        return out;
    }
    py::dict d = py::reinterpret_borrow<py::dict>(r);
    out.map_entries = static_cast<size_t>(PyDict_Size(d.ptr()));
    if (d.contains("use_durivov") && equals_true(d["use_durivov"])) {
        out.kind = ig::Extracted::Kind::VISION_MARKER;
        out.map = record_map(d);
    } else if (d.contains("use_paddleocr") && equals_true(d["use_paddleocr"])) {
        out.kind = ig::Extracted::Kind::OCR_MARKER;
        out.map = record_map(d);
    } else if (rules.pages_before_chunks && d.contains("page_documents")) {
        read_page_documents(d, rules, out);
    } else if (d.contains("chunks")) {
        read_chunk_set(d, rules, out);
    } else if (d.contains("page_documents")) {
        read_page_documents(d, rules, out);
    } else {
        out.kind = ig::Extracted::Kind::OTHER;
    }
    return out;
}

PyIngestHost::~PyIngestHost() {
    py::gil_scoped_acquire gil;
    self_ = py::object();
    settings_ = py::object();
}

py::object PyIngestHost::settings_of(const Value &settings) {
    if (!settings_) settings_ = to_python(settings);
    return settings_;
}

ig::Extracted PyIngestHost::extract_text(const std::string &path, const Value &settings) {
    return call_python(
        [&] { return extracted_of(self_.attr("extract_text")(path_str(path), settings_of(settings)), {}); });
}

// The vector is marked as the plain embedding of the text by docmill's own
// model only when the processor's own methods made it (neither replaced on the
// instance, a subclass or the class), every model they asked for was that one
// model, and the record says it is not the enhanced (question-based) one.
Value PyIngestHost::enhanced_embedding(const std::string &text, const Value &metadata, const Value &settings) {
    plain_model_.reset();
    return call_python([&] {
        ModelUseScope models;
        py::object r =
            self_.attr("_create_enhanced_embedding")(py::str(text), to_python(metadata), settings_of(settings));
        if (!PyDict_Check(r.ptr())) throw common::TypeError("the enhanced embedding is not a map");
        Value record = record_value(r);
        auto enhanced = record.find("enhanced");
        const bool plain = enhanced != record.end() && enhanced->is_boolean() && !enhanced->get<bool>();
        if (plain && processor_method_is_own(self_, "_create_enhanced_embedding") &&
            processor_method_is_own(self_, "_create_embedding"))
            plain_model_ = models.sole_own_model();
        return record;
    });
}

// The processor's own methods would fetch the model with the processor's
// settings and embed each chunk with it; docmill's own model embeds the whole
// window in one pass without the GIL. A replaced method or a host's model
// object keeps the calls per chunk.
std::optional<ig::IngestHost::PlainEmbeddings> PyIngestHost::plain_embeddings(const std::vector<std::string> &inputs) {
    std::optional<NativeModel> native = call_python([&]() -> std::optional<NativeModel> {
        if (!processor_method_is_own(self_, "_create_enhanced_embedding") ||
            !processor_method_is_own(self_, "_create_embedding"))
            return std::nullopt;
        auto snap = self_.cast<std::shared_ptr<DocumentProcessor>>()->snapshot();
        if (!snap) return std::nullopt;
        py::object model = core_module().attr("get_embedding_model")(to_python(snap->settings), module_logger());
        if (model.is_none()) return std::nullopt;
        return native_model_of(model);
    });
    if (!native) return std::nullopt;
    PlainEmbeddings out;
    out.model = native->model->identity();
    try {
        std::vector<std::vector<float>> vectors = native->model->embed(inputs, native->threads);
        out.vectors.reserve(vectors.size());
        for (const auto &v : vectors) out.vectors.emplace_back(v.begin(), v.end());
    } catch (const std::exception &e) {
        logger().debug(std::string("청크 임베딩 일괄 생성 실패, 청크별로 다시 시도: ") + e.what());
        out.vectors.clear();
    }
    return out;
}

std::optional<std::vector<double>> PyIngestHost::image_file_embedding(const std::string &path) {
    return call_python([&]() -> std::optional<std::vector<double>> {
        py::object fn = py::getattr(core_module(), "create_image_file_embedding", py::none());
        if (fn.is_none()) {
            logger().info("이미지 임베딩 모델이 로드되지 않았습니다");
            return std::nullopt;
        }
        py::object r = fn(path_str(path));
        if (r.is_none()) return std::nullopt;
        return common::py_util::read_double_vector(r);
    });
}

std::string PyIngestHost::original_modification_date(const std::string &path) {
    bool present = call_python([&] { return py::hasattr(core_module(), "get_original_modification_date"); });
    if (!present) return ig::file_mtime_utc_iso(path);
    return call_python([&] {
        py::object r = core_module().attr("get_original_modification_date")(path_str(path));
        return r.is_none() ? std::string() : common::py_util::str_of(r);
    });
}

std::optional<std::vector<Value>> PyIngestHost::current_image_pages() {
    return call_python([&]() -> std::optional<std::vector<Value>> {
        py::object files = py::getattr(self_, "_current_image_files", py::none());
        if (files.is_none() || !PyDict_Check(files.ptr())) return std::nullopt;
        std::vector<Value> keys;
        for (auto item : py::reinterpret_borrow<py::dict>(files)) keys.push_back(record_value(item.first));
        return keys;
    });
}

PyImageHost::~PyImageHost() {
    py::gil_scoped_acquire gil;
    self_ = py::object();
    settings_ = py::object();
}

std::vector<std::string> PyImageHost::extract_images(const std::string &extractor, const std::string &file_path,
                                                     const std::string &extract_dir) {
    return call_python([&] {
        py::object fn = py::module_::import("utils").attr(extractor.c_str());
        py::object r = fn(path_str(file_path), path_str(extract_dir));
        std::vector<std::string> out;
        if (r.is_none()) return out;
        for (py::handle item : py::iter(r)) out.push_back(common::py_util::str_of(item));
        return out;
    });
}

std::optional<Value> PyImageHost::process_image(const std::string &path, const Value &settings) {
    return call_python([&]() -> std::optional<Value> {
        if (!settings_) settings_ = to_python(settings);
        py::object r = self_.attr("process_image")(path_str(path), settings_);
        if (r.is_none()) return std::nullopt;
        if (!PyDict_Check(r.ptr())) return truthy(r) ? std::optional<Value>(Value::object()) : std::nullopt;
        return record_value(r);
    });
}

void PyImageHost::add_current_image_file(int64_t page, const std::string &path) {
    call_python([&] {
        py::object files = py::getattr(self_, "_current_image_files", py::none());
        if (files.is_none()) {
            files = py::dict();
            self_.attr("_current_image_files") = files;
        }
        py::object key = py::int_(page);
        py::object list = files.attr("get")(key);
        if (list.is_none()) {
            list = py::list();
            files[key] = list;
        }
        list.attr("append")(path_str(path));
    });
}

void PyGraphFeed::process_document(const Value &doc_data, const std::string &user_id) {
    if (std::optional<bool> owed = native_graph_document(doc_data, user_id)) {
        detection_owed_ = detection_owed_ || *owed;
        return;
    }
    call_python([&] {
        py::object cls = py::getattr(core_module(), "GraphRAGProcessor", py::none());
        if (cls.is_none()) throw common::RuntimeError("GraphRAGProcessor is not available");
        py::object processor = cls();
        py::module_ asyncio = py::module_::import("asyncio");
        py::object loop = asyncio.attr("new_event_loop")();
        try {
            asyncio.attr("set_event_loop")(loop);
            loop.attr("run_until_complete")(
                processor.attr("process_document")(to_python(doc_data), py::arg("user_id") = user_id));
        } catch (...) {
            loop.attr("close")();
            throw;
        }
        loop.attr("close")();
    });
}

void PyGraphFeed::finish_document(const std::string &user_id) {
    if (!detection_owed_) return;
    detection_owed_ = false;
    native_graph_detection(user_id);
}

PyStoreBinder::~PyStoreBinder() {
    py::gil_scoped_acquire gil;
    self_ = py::object();
}

store::WrapperPtr PyStoreBinder::bind() {
    return call_python([&]() -> store::WrapperPtr {
        const bool bound = py::hasattr(self_, "client");
        py::object pair = core_module().attr(bound ? "get_global_postgresql" : "init_postgresql")();
        py::object client = pair[py::int_(0)], collection = pair[py::int_(1)];
        self_.attr("client") = client;
        self_.attr("collection") = collection;
        if (client.is_none() || collection.is_none()) return nullptr;
        return collection.cast<store::WrapperPtr>();
    });
}

// ---- hybrid search ----------------------------------------------------------------

namespace {

// The caught error as the Python object the host's error record carries. GIL held.
py::object error_object(const std::exception_ptr &ep) {
    py::module_ builtins = py::module_::import("builtins");
    try {
        std::rethrow_exception(ep);
    } catch (py::error_already_set &e) {
        return e.value();
    } catch (const common::HostErrorOrigin &e) {
        if (e.original) return error_object(e.original);
        return builtins.attr("RuntimeError")("host error");
    } catch (const common::TypeError &e) {
        return builtins.attr("TypeError")(e.what());
    } catch (const common::ValueError &e) {
        return builtins.attr("ValueError")(e.what());
    } catch (const std::exception &e) {
        return builtins.attr("RuntimeError")(e.what());
    }
}

}  // namespace

PySearchHost::PySearchHost(py::handle self, py::handle pool, const common::py_util::CallContext &ctx)
    : self_(self), pool_(pool), ctx_(ctx) {
    call_python([&] {
        if (truthy(pool_))
            runner_ = [this](size_t n, const auto &task, const auto &done) { run_on_pool(n, task, done); };
    });
}

PySearchHost::~PySearchHost() {
    if (!similarity_model_) return;
    py::gil_scoped_acquire gil;
    similarity_model_.reset();
}

void PySearchHost::log_user_action(const Value &record) {
    common::py_util::await_host(
        ctx_,
        [&] {
            py::dict kwargs = to_python(record);
            return py::module_::import("utils").attr("log_user_action_async")(**kwargs);
        },
        [](py::handle) {});
}

void PySearchHost::log_performance(const Value &record) {
    call_python([&] {
        py::dict kwargs = to_python(record);
        py::module_::import("utils").attr("log_performance")(**kwargs);
    });
}

void PySearchHost::log_error(const Value &context, const std::exception_ptr &error) {
    call_python([&] {
        py::object fn = py::module_::import("utils").attr("log_error");
        fn("service"_a = "rag-server", "error"_a = error_object(error), "context"_a = to_python(context));
    });
}

bool PySearchHost::model_present() {
    return call_python([&] { return !py::getattr(self_, "model", py::none()).is_none(); });
}

bool PySearchHost::load_model() {
    return call_python([&] {
        py::object settings =
            py::hasattr(self_, "settings") ? self_.attr("settings") : core_module().attr("get_rag_settings")();
        py::object model = core_module().attr("get_embedding_model")(settings, module_logger());
        self_.attr("model") = model;
        return !model.is_none();
    });
}

bool PySearchHost::collection_present() {
    return call_python([&] { return !py::getattr(self_, "collection", py::none()).is_none(); });
}

void PySearchHost::fetch_collection() {
    call_python([&] {
        py::object r = core_module().attr("get_global_postgresql")();
        if (PyTuple_Check(r.ptr()) && PyTuple_GET_SIZE(r.ptr()) > 1) r = r[py::int_(1)];
        self_.attr("collection") = r;
    });
}

void PySearchHost::clear_collection() {
    call_python([&] { self_.attr("collection") = py::none(); });
}

bool PySearchHost::collection_truthy() {
    return call_python([&] { return truthy(py::getattr(self_, "collection", py::none())); });
}

Value PySearchHost::fresh_settings() { return get_rag_settings(); }

DocumentProcessor &PySearchHost::processor() {
    if (!processor_) processor_ = call_python([&] { return self_.cast<std::shared_ptr<DocumentProcessor>>(); });
    return *processor_;
}

void PySearchHost::set_weights(const Value &weights) { processor().set_weights(weights); }

search::DbAccess PySearchHost::db() { return {store::read_on_pool_connection}; }

const search::PoolRunner *PySearchHost::pool() { return runner_ ? &runner_ : nullptr; }

search::VectorSources PySearchHost::vector_sources() {
    search::VectorSources s;
    s.host_search_embedding = [this](const std::string &q) { return host_search_embedding(q); };
    s.create_embedding_async = [this](const std::string &q) { return create_embedding_async(q); };
    s.image_model_available = [] {
        return call_python([&] {
            if (!py::hasattr(core_module(), "get_image_embedding_model")) return false;
            return !core_module().attr("get_image_embedding_model")().is_none();
        });
    };
    s.create_image_embedding = [](const std::string &q) {
        return call_python([&] { return to_value(core_module().attr("create_image_embedding")(q)); });
    };
    s.store_query = [this](const Value &params) {
        return call_python([&] {
            py::dict kwargs = to_python(params);
            return to_value(self_.attr("collection").attr("query")(**kwargs));
        });
    };
    return s;
}

double PySearchHost::question_similarity(const std::string &query, const std::string &question) {
    return calculate_question_similarity(query, question);
}

double PySearchHost::chunk_size() {
    auto snap = processor().snapshot();
    if (!snap) throw common::TypeError("'DocumentProcessor' object has no attribute 'chunk_size'");
    const Value &v = snap->chunk_size;
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    throw common::TypeError("chunk_size must be a number, not " + common::py_repr(v));
}

namespace {

void log_similarity_failure(const std::string &error) {
    logger().debug("임베딩 기반 유사도 계산 실패, TF-IDF 폴백: " + error);
}

}  // namespace

std::vector<std::optional<std::vector<float>>> marked_store_vectors(const std::string &identity,
                                                                    const std::vector<std::string> &texts) {
    store::ConnPtr conn;
    std::vector<std::optional<std::vector<float>>> out(texts.size());
    try {
        conn = store::get_pool_connection();
        if (conn) out = store::marked_embeddings(*conn, identity, texts);
    } catch (const std::exception &e) {
        logger().debug(std::string("저장된 임베딩 조회 실패: ") + e.what());
        out.assign(texts.size(), std::nullopt);
    }
    if (conn) store::return_pool_connection(conn);
    return out;
}

bool PySearchHost::similarity_model_loaded() {
    return call_python([&]() -> bool {
        try {
            if (!similarity_model_)
                similarity_model_ = core_module().attr("get_embedding_model")(self_.attr("settings"), module_logger());
            return !similarity_model_->is_none();
        } catch (py::error_already_set &e) {
            if (common::py_util::is_interrupt(e)) throw;
            log_similarity_failure(common::py_util::str_of(e.value()));
        } catch (const std::exception &e) {
            log_similarity_failure(e.what());
        }
        return false;
    });
}

std::optional<std::vector<double>> PySearchHost::similarity_embedding(const std::string &text) {
    if (!similarity_model_loaded()) return std::nullopt;
    return call_python([&]() -> std::optional<std::vector<double>> {
        try {
            return common::py_util::read_double_vector(similarity_model_->attr("embed_query")(py::str(text)));
        } catch (py::error_already_set &e) {
            if (common::py_util::is_interrupt(e)) throw;
            log_similarity_failure(common::py_util::str_of(e.value()));
        } catch (const std::exception &e) {
            log_similarity_failure(e.what());
        }
        return std::nullopt;
    });
}

// docmill's own model embeds every text of the search in one pass without the
// GIL, through the process's cache; a host's model object is asked text by
// text, as its embed_query is all the similarity may assume of it.
std::vector<std::optional<std::vector<double>>> PySearchHost::similarity_embeddings(
    const std::vector<std::string> &texts) {
    if (!similarity_model_loaded()) return std::vector<std::optional<std::vector<double>>>(texts.size());
    std::optional<NativeModel> native = call_python([&] { return native_model_of(*similarity_model_); });
    if (!native) return SearchHost::similarity_embeddings(texts);
    search::TextEmbedder embedder;
    embedder.identity = native->model->folder() + "#" + std::to_string(native->model->instance_id());
    embedder.embed_batch = [model = native->model, threads = native->threads](const std::vector<std::string> &batch) {
        return model->embed(batch, threads);
    };
    embedder.on_failure = log_similarity_failure;
    embedder.stored = [identity = native->model->identity()](const std::vector<std::string> &wanted) {
        return marked_store_vectors(identity, wanted);
    };
    return search::embed_texts(texts, embedder, &search::shared_embedding_cache(), /*query_first=*/true);
}

search::SearchHost::TextPairScore PySearchHost::replaced_method(const char *name) {
    if (call_python([&] { return processor_method_is_own(self_, name); })) return {};
    return [this, name](const std::string &a, const std::string &b) {
        return call_python([&] { return py::float_(self_.attr(name)(py::str(a), py::str(b))).cast<double>(); });
    };
}

search::SearchHost::TextPairScore PySearchHost::replaced_relevance() {
    return replaced_method("calculate_relevance_score");
}

search::SearchHost::TextPairScore PySearchHost::replaced_similarity() {
    return replaced_method("calculate_text_similarity");
}

Value PySearchHost::file_chunks(const std::string &source, const std::string &owner) {
    return call_python([&] {
        py::dict where;
        where["source"] = py::str(source);
        where["user_id"] = py::str(owner);
        py::list include;
        for (const char *field : {"documents", "metadatas", "distances"}) include.append(field);
        return to_value(self_.attr("collection").attr("get")("where"_a = where, "include"_a = include));
    });
}

void PySearchHost::check_cancelled() { ctx_.throw_if_cancelled(); }

std::optional<Value> PySearchHost::host_search_embedding(const std::string &query) {
    return call_python([&]() -> std::optional<Value> {
        // A copy: importing while scanning would change sys.modules under the loop.
        py::list modules = py::list(common::py_util::import_cached("sys").attr("modules").attr("items")());
        for (py::handle item : modules) {
            py::object mod = py::reinterpret_borrow<py::tuple>(item)[1];
            py::object service = py::getattr(mod, "embedding_service", py::none());
            if (!truthy(service)) continue;
            if (!py::hasattr(service, "get_search_embedding")) return std::nullopt;
            return to_value(service.attr("get_search_embedding")(query, "suppress_log"_a = true));
        }
        return std::nullopt;
    });
}

Value PySearchHost::create_embedding_async(const std::string &query) {
    Value out;
    common::py_util::await_host(
        ctx_, [&] { return self_.attr("_create_embedding_async")(query, "thread_pool"_a = pool_); },
        [&](py::handle r) { out = to_value(r); });
    return out;
}

// Every submitted task is waited for before an error leaves, since the tasks
// refer to the caller's frame.
void PySearchHost::run_on_pool(size_t n, const std::function<void(size_t)> &task,
                               const std::function<void(size_t)> &done) {
    call_python([&] {
        py::module_ futures_mod = common::py_util::import_cached("concurrent.futures");
        py::list futures;
        std::unordered_map<PyObject *, size_t> index;
        try {
            for (size_t i = 0; i < n; ++i) {
                py::cpp_function fn([&task, i] {
                    py::gil_scoped_release nogil;
                    task(i);
                });
                py::object f = pool_.attr("submit")(fn);
                index[f.ptr()] = i;
                futures.append(f);
            }
            for (py::handle f : futures_mod.attr("as_completed")(futures)) {
                f.attr("result")();
                done(index.at(f.ptr()));
            }
        } catch (...) {
            py::object wait = futures_mod.attr("wait");
            if (py::len(futures) > 0) wait(futures);
            throw;
        }
    });
}

// ---- knowledge graph ----------------------------------------------------------------

PyGraphConnections::~PyGraphConnections() {
    py::gil_scoped_acquire gil;
    doc_processor_ = py::object();
}

graph::ConnPtr PyGraphConnections::take() { return graph::get_connection(); }

void PyGraphConnections::give_back(const graph::ConnPtr &conn) {
    call_python([&] { doc_processor_.attr("return_db_connection")(py::cast(conn)); });
}

}  // namespace docmill::bind
