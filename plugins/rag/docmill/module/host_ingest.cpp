/*
 * Carries ingestion's requests to Python objects and brings their answers back as C++ values.
 * Results in Python shapes are sorted into extraction variants by extract_result_of, while results
 * of the processor's own extraction pass through read_host_values, which applies the same readers
 * to host values still inside them. The free reader functions touch Python objects directly and
 * mostly expect the GIL to be held; the adapter methods take it through call_python for each
 * Python step. The ingest and image adapters each keep one converted settings dict for their
 * lifetime.
 */
#include "plugins/rag/docmill/module/host_ingest.hpp"

#include "common/py/edge.hpp"
#include "common/py/interop.hpp"
#include "common/py/value.hpp"
#include "plugins/rag/docmill/module/bind_processor.hpp"
#include "plugins/rag/docmill/module/host_extract.hpp"
#include "plugins/rag/docmill/module/host_models.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/module/semantic_host.hpp"
#include "plugins/rag/docmill/processor/extract/extract_text.hpp"
#include "plugins/rag/docmill/processor/ingest/run.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::bind {

using common::Value;
using common::py_util::call_python;
using common::py_util::text_of;
using common::py_util::truthy;
using common::py_util::type_name;
using common::py_util::utf8_of;
using common::py_value::to_python;
using namespace pybind11::literals;
namespace ex = docmill::extract;

namespace {

// A reply of the host's Redis client as text (clients made without
// decode_responses answer bytes).
std::string reply_text(py::handle obj) {
    // Bytes are decoded strictly, so a reply that is not valid UTF-8 raises UnicodeDecodeError
    // rather than passing on altered text.
    if (PyBytes_Check(obj.ptr())) {
        std::string raw = obj.cast<std::string>();
        // The decoder returns a new reference, hence the steal; null means Python's error
        // indicator is set, and error_already_set takes that error over.
        py::object decoded = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "strict"));
        if (!decoded) throw py::error_already_set();
        return utf8_of(decoded);
    }
    return text_of(obj);
}

// Each operation does its Python work inside one call_python, so arguments, reply and temporaries
// are created and destroyed under the GIL and only C++ strings leave it.
class PyRedis final : public RedisOps {
  public:
    explicit PyRedis(py::object client) : client_(std::move(client)) {}
    // The reference is cleared in the body, while the GIL is held. The member's own destructor
    // runs after the lock object is gone and then has nothing left to release.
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
            // All fields travel in one call through the mapping argument. A field name that occurs
            // twice keeps its last value, because the dict overwrites the earlier one.
            for (const auto &[k, v] : fields) mapping[py::str(k)] = py::str(v);
            client_.attr("hset")(py::str(key), py::arg("mapping") = mapping);
        });
    }
    // One step of a SCAN, not the whole iteration: it returns the next cursor and the keys of this
    // step. Redis may answer no keys with a non-zero cursor, so a full scan starts at "0" and goes
    // on until the cursor comes back as "0". The cursor is text here and an integer for the
    // client; text that is no number makes std::stoll throw.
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
            // A None reply reads as no fields, like the empty dict redis-py gives for a missing
            // key.
            if (r.is_none()) return out;
            for (auto item : r.cast<py::dict>()) out.emplace_back(reply_text(item.first), reply_text(item.second));
            return out;
        });
    }

  private:
    py::object client_;
};

}  // namespace

// Needs the GIL held. A missing redis_client attribute and one set to None both give null, so the
// caller has a single test for "no Redis".
std::unique_ptr<RedisOps> redis_of(py::handle self) {
    py::object client = py::getattr(self, "redis_client", py::none());
    if (client.is_none()) return nullptr;
    return std::make_unique<PyRedis>(std::move(client));
}

namespace {

namespace ig = docmill::ingest;

// Python's == True rather than truthiness: True, 1 and 1.0 pass, while "yes" or a non-empty list
// does not. An error raised by the comparison is passed on.
bool equals_true(py::handle obj) {
    int r = PyObject_RichCompareBool(obj.ptr(), Py_True, Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Accepts three shapes, tried in this order: an object with a page_content attribute, a dict, and
// anything else through str(). A dict without page_content gives empty text, so {"metadata":
// {"page": 2}} is an empty page with its metadata kept. Metadata that is not a dict is replaced by
// an empty object instead of being refused.
ex::PageDocument page_document(py::handle item, const ResultRules &rules) {
    ex::PageDocument p;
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
    // Only rules that ask for it turn None into "". Under the default rules None reaches the check
    // below and raises TypeError, which also stops non-str content such as bytes.
    if (rules.none_content_is_empty && content.is_none()) content = py::str("");
    if (!PyUnicode_Check(content.ptr())) throw common::TypeError("page_content must be str");
    p.text = utf8_of(content);
    p.metadata = PyDict_Check(metadata.ptr()) ? record_map(metadata) : Value::object();
    return p;
}

// Any iterable will do, a generator included. One page that cannot be read fails the whole list,
// since its exception leaves the loop.
std::vector<ex::PageDocument> page_documents(py::handle list, const ResultRules &rules) {
    std::vector<ex::PageDocument> out;
    for (py::handle p : py::iter(list)) out.push_back(page_document(p, rules));
    return out;
}

// entries counts the keys of the dict, not the chunks: {"chunks": [a, b, c], "meta": m} gives
// entries 2 and three chunks.
ex::ChunkSetResult chunk_set(py::dict d, const ResultRules &rules) {
    ex::ChunkSetResult out;
    out.entries = static_cast<size_t>(PyDict_Size(d.ptr()));
    py::object items = d["chunks"];
    if (PyList_Check(items.ptr()) || PyTuple_Check(items.ptr())) {
        for (py::handle c : items) out.chunks.push_back(record_value(c));
    } else if (rules.record_other_chunks) {
        // The value is converted as a whole first. If that yields an array its elements become the
        // chunks; otherwise it is kept undivided in unlisted_chunks, apart from the real chunks.
        Value recorded = record_value(items);
        if (recorded.is_array())
            out.chunks.assign(recorded.begin(), recorded.end());
        else
            out.unlisted_chunks = std::move(recorded);
    } else {
        throw common::TypeError("chunks must be a list");
    }
    // meta stays unset when the key is absent, which keeps that case distinct from a meta that is
    // present but None.
    if (d.contains("meta")) out.meta = record_value(d["meta"]);
    return out;
}

ex::PageDocumentsResult page_documents_result(py::dict d, const ResultRules &rules) {
    ex::PageDocumentsResult out;
    out.entries = static_cast<size_t>(PyDict_Size(d.ptr()));
    out.pages = page_documents(d["page_documents"], rules);
    return out;
}

// Records the whole dict, marker key included, so whatever else the host put beside the marker is
// kept.
ex::HandoffMarker host_marker(ex::HandoffMarker::Processor processor, py::dict d) {
    ex::HandoffMarker out;
    out.processor = processor;
    out.record = record_map(d);
    return out;
}

// Whether the own result holds a host value ingestion must read first.
bool holds_host_value(const ex::ExtractResult &result) {
    // A chunk set counts only while its meta is still a host reference. Page documents and host
    // results count in every case, even after they were read, so read_host_values is for results
    // straight from the C++ extraction and not for those extract_result_of has already built.
    if (const auto *set = std::get_if<ex::ChunkSetResult>(&result))
        return set->meta && std::holds_alternative<ex::HostRef>(*set->meta);
    return std::holds_alternative<ex::PageDocumentsResult>(result) || std::holds_alternative<ex::HostResult>(result);
}

// What extract_text's settings argument gives the routes: nothing for None, a
// map's own rag_mode and pdf_backend.
ex::CallerSettings caller_settings_of(const Value &settings) {
    ex::CallerSettings out;
    if (!settings.is_object()) return out;
    // {} leaves given false, while {"top_k": 5} makes it true although neither key read below is
    // in it.
    out.given = !settings.empty();
    if (const Value *v = common::member(settings, "rag_mode")) out.rag_mode = *v;
    if (const Value *v = common::member(settings, "pdf_backend")) out.pdf_backend = *v;
    return out;
}

}  // namespace

// The first match wins, so the order of the tests is part of the meaning: falsy values, then str,
// then the two markers, then pages and chunks, then anything else as a HostResult. Thus "", [] and
// {} are all NoResult, and {"use_paddleocr": True, "chunks": [a]} is a marker, not a chunk set.
ex::ExtractResult extract_result_of(py::handle r, const ResultRules &rules) {
    if (r.is_none() || !truthy(r)) return ex::NoResult{};
    if (PyUnicode_Check(r.ptr())) return ex::TextResult{utf8_of(r)};
    ex::HostResult other;
    // tp_name may include the module, as in "collections.OrderedDict", where type(r).__name__ is
    // "OrderedDict". The name is used only if no later test claims the result.
    other.type_name = rules.plain_type_name ? type_name(r) : std::string(Py_TYPE(r.ptr())->tp_name);
    if (!PyDict_Check(r.ptr())) return other;
    py::dict d = py::reinterpret_borrow<py::dict>(r);
    other.entries = static_cast<size_t>(PyDict_Size(d.ptr()));
    if (d.contains("use_durivov") && equals_true(d["use_durivov"]))
        return host_marker(ex::HandoffMarker::Processor::DURIVOV, d);
    if (d.contains("use_paddleocr") && equals_true(d["use_paddleocr"]))
        return host_marker(ex::HandoffMarker::Processor::PADDLEOCR, d);
    // {"chunks": c, "page_documents": p} becomes a chunk set by default and page documents under
    // pages_before_chunks. With only one of the keys present the flag changes nothing.
    if (rules.pages_before_chunks && d.contains("page_documents")) return page_documents_result(d, rules);
    if (d.contains("chunks")) return chunk_set(d, rules);
    if (d.contains("page_documents")) return page_documents_result(d, rules);
    return other;
}

void read_host_values(ex::ExtractResult &result, const ResultRules &rules) {
    if (const auto *text = std::get_if<ex::TextResult>(&result); text && text->text.empty()) {
        result = ex::NoResult{};  // "" is falsy, as None
        return;
    }
    if (!holds_host_value(result)) return;
    call_python([&] {
        if (auto *documents = std::get_if<ex::PageDocumentsResult>(&result)) {
            // The pages are read before the reference is reset, and both happen inside call_python
            // so that the Python list is released under the GIL.
            documents->pages = page_documents(held(documents->page_documents), rules);
            documents->page_documents.reset();
        } else if (auto *set = std::get_if<ex::ChunkSetResult>(&result)) {
            set->meta = record_value(held(std::get<ex::HostRef>(*set->meta)));
        } else {
            // Moved out before result is overwritten, because the assignment destroys the
            // HostResult that owned it. The value then lives until the end of this block, still
            // under the GIL.
            ex::HostRef value = std::move(std::get<ex::HostResult>(result).value);
            result = extract_result_of(held(value), rules);
        }
    });
}

PyIngestHost::~PyIngestHost() {
    py::gil_scoped_acquire gil;
    self_ = py::object();
    settings_ = py::object();
}

// The first settings passed in are converted and kept; later calls get the same dict whatever they
// pass, so one adapter serves one set of settings. Changes a Python method makes to that dict are
// visible to the calls after it.
py::object PyIngestHost::settings_of(const Value &settings) {
    if (!settings_) settings_ = to_python(settings);
    return settings_;
}

std::optional<ex::ExtractResult> own_extract_text(py::handle self, const std::string &path, const Value &settings,
                                                  const ResultRules &rules) {
    // Only the ownership test and the making of the host adapter happen under the GIL; the
    // extraction below starts without it.
    std::unique_ptr<PyExtractHost> own = call_python([&]() -> std::unique_ptr<PyExtractHost> {
        if (!processor_method_is_own(self, "extract_text")) return nullptr;
        return std::make_unique<PyExtractHost>(py::reinterpret_borrow<py::object>(self));
    });
    if (!own) return std::nullopt;
    ex::ExtractResult result = ex::extract_text(*own, path, caller_settings_of(settings));
    read_host_values(result, rules);
    return result;
}

// The processor's own extract_text runs here directly and its result goes to
// ingestion as the routes made it, only its host values read; a replaced
// extract_text is called, and a settings argument the routes could not take
// goes to the method as given.
ex::ExtractResult PyIngestHost::extract_text(const std::string &path, const Value &settings) {
    if (settings.is_null() || settings.is_object())
        if (std::optional<ex::ExtractResult> own = own_extract_text(self_, path, settings, {})) return std::move(*own);
    return call_python(
        [&] { return extract_result_of(self_.attr("extract_text")(path_str(path), settings_of(settings)), {}); });
}

// The vector is marked as the plain embedding of the text by docmill's own
// model only when the processor's own methods made it (neither replaced on the
// instance, a subclass or the class), every model they asked for was that one
// model, and the record says it is not the enhanced (question-based) one.
Value PyIngestHost::enhanced_embedding(const std::string &text, const Value &metadata, const Value &settings) {
    // Cleared before the call, so that a call which throws or gives an unmarked vector leaves no
    // model name from the chunk before it.
    plain_model_.reset();
    return call_python([&] {
        // Opened before the Python call and asked after it, so its answer covers the models
        // requested while the embedding was made.
        ModelUseScope models;
        py::object r =
            self_.attr("_create_enhanced_embedding")(py::str(text), to_python(metadata), settings_of(settings));
        if (!PyDict_Check(r.ptr())) throw common::TypeError("the enhanced embedding is not a map");
        Value record = record_value(r);
        auto enhanced = record.find("enhanced");
        // Only an explicit false counts as plain. A missing key, null or 0 leaves the vector
        // unmarked.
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
    // Three outcomes are possible: nullopt when the window cannot go to docmill's own model, the
    // model's identity with the vectors, or the identity with no vectors when the pass failed.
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
        // A failed pass is logged and not thrown. The vectors are cleared because the failure may
        // come while they are being copied, and a partly filled list would not match the inputs;
        // empty vectors send the caller back to embedding chunk by chunk.
        logger().debug(std::string("청크 임베딩 일괄 생성 실패, 청크별로 다시 시도: ") + e.what());
        out.vectors.clear();
    }
    return out;
}

// nullopt has two sources: the module has no create_image_file_embedding, which is logged, or the
// function answered None, which is not.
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

// The function's presence is tested in a call of its own, so the fallback to the file's
// modification time does its file access without the GIL. When the function exists but answers
// None the result is an empty string, not the fallback.
std::string PyIngestHost::original_modification_date(const std::string &path) {
    bool present = call_python([&] { return py::hasattr(core_module(), "get_original_modification_date"); });
    if (!present) return ig::file_mtime_utc_iso(path);
    return call_python([&] {
        py::object r = core_module().attr("get_original_modification_date")(path_str(path));
        return r.is_none() ? std::string() : common::py_util::str_of(r);
    });
}

// nullopt means there is no usable record; an empty vector means a record without pages. Only the
// keys are read, which are the page numbers PyImageHost::add_current_image_file stores.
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

// The extractor is an attribute name in the host's utils module, so an unknown name raises
// AttributeError. None reads as no images; any other answer must be iterable.
std::vector<std::string> PyImageHost::extract_images(const std::string &extractor, const std::string &file_path,
                                                     const std::string &extract_dir) {
    return call_python([&] {
        py::object fn = host_module("utils").attr(extractor.c_str());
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
        // A truthy answer that is no dict becomes an empty object, which still tells the caller
        // there was a result; "" or 0 reads as none. An empty dict is not falsy here, since it
        // skips this line and is returned as a record.
        if (!PyDict_Check(r.ptr())) return truthy(r) ? std::optional<Value>(Value::object()) : std::nullopt;
        return record_value(r);
    });
}

// Groups image paths by page on the processor object: a.png and then b.png for page 3 leave {3:
// ["a.png", "b.png"]}. The dict and the page's list are made on first use and attached before the
// path is appended, so existing pages keep their earlier entries.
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

}  // namespace docmill::bind
