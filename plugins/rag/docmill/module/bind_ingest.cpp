// The Python face of single-file ingestion and the document status records:
// DocumentProcessor.process_document, update_doc_status and
// get_processing_status. Ingestion runs with the GIL released; its
// collaborators (host_python.hpp) take it back for each Python call they make.
#include "common/errors.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "common/py/value.hpp"
#include "common/redis/client.hpp"
#include "plugins/rag/docmill/module/bind_processor.hpp"
#include "plugins/rag/docmill/module/host_graph.hpp"
#include "plugins/rag/docmill/module/host_ingest.hpp"
#include "plugins/rag/docmill/module/host_models.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/module/host_store.hpp"
#include "plugins/rag/docmill/module/page_routes.hpp"
#include "plugins/rag/docmill/module/registry.hpp"
#include "plugins/rag/docmill/module/semantic_host.hpp"
#include "plugins/rag/docmill/processor/doc_status.hpp"
#include "plugins/rag/docmill/processor/embedding.hpp"
#include "plugins/rag/docmill/processor/ingest/ingest.hpp"
#include "plugins/rag/docmill/processor/ingest/run.hpp"
#include "plugins/rag/docmill/processor/ingest/timings.hpp"
#include "plugins/rag/docmill/processor/ocr/captions.hpp"

namespace docmill::bind {

namespace {

using common::Value;
using common::py_value::to_python;
namespace ig = docmill::ingest;

using common::py_util::truthy;
using common::py_util::without_gil;

// The batch command line names the service from `service` when the error ends its run.
[[noreturn]] void raise_connection_error(const std::exception &e) {
    // Calling the exception type gives a real instance, which is needed to carry the extra
    // attribute. This touches Python objects, so callers must hold the GIL; both catch blocks that
    // use it sit outside without_gil.
    py::object error = py::reinterpret_borrow<py::object>(PyExc_ConnectionError)(py::str(e.what()));
    error.attr("service") = "Redis";
    // The error must be set in the interpreter before the throw, because error_already_set takes
    // over whatever error is current when it is constructed.
    PyErr_SetObject(PyExc_ConnectionError, error.ptr());
    throw py::error_already_set();
}

// Converts every argument to C++ values, builds the collaborators on this stack frame, runs the
// ingestion without the GIL and converts the result once the GIL is back. Argument errors are
// therefore raised before any ingestion work starts.
py::object process_document_py(py::object self, py::object file_path, py::object user_id,
                               py::object skip_image_processing, py::object temp_settings) {
    ig::IngestArgs args;
    // The path's bytes as the file system has them (os.fsencode): a name that
    // is not UTF-8 is ingested like any other.
    if (!PyUnicode_Check(file_path.ptr())) common::py_util::raise_arg_type("file_path", "str", file_path);
    args.file_path = path_bytes(file_path);
    // A user id may be of another kind than text and is kept as a value. Only a text id is checked
    // for NUL below.
    args.user_id = user_id.is_none() ? Value(nullptr) : record_value(user_id);
    // A C path ends at its first NUL, so a name such as "a.pdf", NUL, ".txt" would otherwise open
    // "a.pdf".
    common::py_util::refuse_nul(args.file_path, "file_path");
    if (args.user_id.is_string()) common::py_util::refuse_nul(args.user_id.get<std::string>(), "user_id");
    args.skip_image_processing = truthy(skip_image_processing);
    // None leaves the field at its default, while an empty dict is still read and assigned.
    // Anything but a dict is refused.
    if (!temp_settings.is_none())
        args.temp_settings = record_map(common::py_util::require_dict(temp_settings, "temp_settings"));
    // The switch is taken from one snapshot before the run and travels in args; without a snapshot
    // it is false.
    auto snap = self.cast<std::shared_ptr<DocumentProcessor>>()->snapshot();
    args.processor_text_only = snap ? snap->process_text_only : Value(false);

    // These objects are created and destroyed with the GIL held, as they are built from the Python
    // processor. They must stay in this scope, because deps below holds only plain pointers to
    // them.
    PyIngestHost host(self);
    PyStoreBinder store(self);
    PyImageHost image_host(self);
    ig::DocumentImageStep images(image_host);
    PyGraphFeed graph;
    std::unique_ptr<ig::PageRoutes> routes = make_page_routes(self, args.user_id);
    ig::IngestDeps deps;
    // The unique_ptr keeps ownership, so routes has to outlive the process_document call.
    deps.page_routes = routes.get();
    deps.host = &host;
    deps.store = &store;
    deps.image_step = &images;
    deps.graph_feed = &graph;
    Value result;
    try {
        // Only a lost Redis connection is translated here; other exceptions leave this function as
        // they are. The result is a C++ value, so to_python must wait until the lambda has
        // returned.
        result = without_gil([&] { return ig::process_document(args, deps); });
    } catch (const common::redis::ConnectionError &e) {
        raise_connection_error(e);
    }
    return to_python(result);
}

// The seam's time-out lets the tests reach the time-out path quickly.
py::str image_caption_py(py::object image_path, py::object ollama_url, long timeout_ms) {
    // The path is taken as file system bytes, so a name that is not UTF-8 works, whereas the URL
    // must be proper text. The Python string is built from the caption only after the GIL is back.
    if (!PyUnicode_Check(image_path.ptr())) common::py_util::raise_arg_type("image_path", "str", image_path);
    const std::string path = path_bytes(image_path);
    const std::string url = common::py_util::require_str(ollama_url, "ollama_url");
    return py::str(without_gil([&] { return docmill::ocr::image_caption(path, url, timeout_ms); }));
}

// Works like image_caption_py, but over a whole text and the folder its images were extracted to.
// The content has to be text, while the folder goes through as file system bytes.
py::str image_captions_py(py::object content, py::object extract_dir, py::object ollama_url, long timeout_ms) {
    const std::string text = common::py_util::require_str(content, "content");
    if (!PyUnicode_Check(extract_dir.ptr())) common::py_util::raise_arg_type("extract_dir", "str", extract_dir);
    const std::string folder = path_bytes(extract_dir);
    const std::string url = common::py_util::require_str(ollama_url, "ollama_url");
    return py::str(without_gil([&] { return docmill::ocr::add_image_captions(text, folder, url, timeout_ms); }));
}

// Reads and converts all four arguments before the GIL is released, so a bad one raises without a
// status having been written.
void update_doc_status_py(py::object filename, py::object step, py::object step_label, py::object extra) {
    Value name = record_value(filename);
    std::string s = common::py_util::require_str(step, "step");
    // None stays apart from an empty label. Other kinds go through their text form, so a label of
    // 3 is stored as "3".
    std::optional<std::string> label;
    if (!step_label.is_none()) label = common::py_util::str_of(step_label);
    std::optional<Value> extra_value;
    // Any false value, such as an empty dict or 0, counts as no extra and is not checked for its
    // type. A true value must be a dict.
    if (!extra.is_none() && truthy(extra)) {
        // A value without a JSON form fails here, before anything is written.
        Value e = Value::object();
        // Keys become text, so 1 and "1" name the same entry and the later one wins.
        for (auto item : common::py_util::require_dict(extra, "extra"))
            e[common::py_util::str_of(item.first)] = common::py_value::to_value(item.second);
        extra_value = std::move(e);
    }
    try {
        // The callee gets a pointer into extra_value, which lives until this function returns, or
        // null when there is no extra.
        without_gil([&] { update_doc_status(name, s, label, extra_value ? &*extra_value : nullptr); });
    } catch (const common::redis::ConnectionError &e) {
        raise_connection_error(e);
    }
}

py::object get_processing_status_py() {
    return to_python(without_gil([] { return get_processing_status(); }));
}

// Replaces the default endpoint for the module as a whole, not for one processor. The time-out is
// given in milliseconds, so 30000 means 30 seconds.
void set_redis_endpoint_py(const std::string &host, int port, int db, long command_timeout_ms) {
    common::redis::Endpoint e;
    e.host = host;
    e.port = port;
    e.db = db;
    e.command_timeout = std::chrono::milliseconds(command_timeout_ms);
    common::redis::set_default_endpoint(e);
}

// Where ingestion time went since the last reset, for the ingestion benchmark.
py::dict ingest_timings_py(bool reset) {
    using namespace pybind11::literals;
    // The totals are copied before the reset, so a call with reset returns the sums gathered up to
    // then and not zeros.
    auto t = ig::timing_totals();
    if (reset) ig::reset_timings();
    // A phase's enum value is its index into the ns array, so the order of the enum and that of
    // the array must stay the same.
    auto ns = [&](ig::Phase p) { return t.ns[static_cast<size_t>(p)]; };
    return py::dict("calls"_a = t.calls, "total_ns"_a = ns(ig::Phase::TOTAL), "check_ns"_a = ns(ig::Phase::CHECK),
                    "extraction_ns"_a = ns(ig::Phase::EXTRACTION), "chunking_ns"_a = ns(ig::Phase::CHUNKING),
                    "scores_ns"_a = ns(ig::Phase::SCORES), "embedding_ns"_a = ns(ig::Phase::EMBEDDING),
                    "storage_ns"_a = ns(ig::Phase::STORAGE), "status_ns"_a = ns(ig::Phase::STATUS),
                    "images_ns"_a = ns(ig::Phase::IMAGES), "image_host_ns"_a = ns(ig::Phase::IMAGE_HOST),
                    "image_search_ns"_a = ns(ig::Phase::IMAGE_SEARCH));
}

// The identity a model's stored vectors are marked with, and the store's
// marked vectors of some texts by that model (None where it holds none): for
// the tests of the markers.
py::object model_identity_py(py::handle model) {
    std::optional<NativeModel> native = native_model_of(model);
    if (!native) return py::none();
    return py::str(native->model->identity());
}

// Returns one entry for each result of the lookup, in its order, with None holding the place of a
// vector that was not found. Unlike model_identity_py, it raises for a model that is not native
// instead of returning None.
py::list marked_embeddings_py(py::handle model, const std::vector<std::string> &texts) {
    std::optional<NativeModel> native = native_model_of(model);
    if (!native) throw common::TypeError("model must be a SentenceEmbeddingModel");
    const std::string identity = native->model->identity();
    // The views point into texts, which stays alive and unchanged through the call. They are C++
    // strings by now, so reading them needs no GIL.
    auto found = without_gil(
        [&] { return marked_store_vectors(identity, std::vector<std::string_view>(texts.begin(), texts.end())); });
    py::list out;
    for (const auto &v : found) {
        if (!v) {
            out.append(py::none());
            continue;
        }
        py::list vector;
        // Widening to double is exact and shows the stored float itself: a stored 0.1 appears as
        // 0.10000000149011612.
        for (float x : *v) vector.append(static_cast<double>(x));
        out.append(vector);
    }
    return out;
}

}  // namespace

void register_ingest(py::module_ &m) {
    auto cls = processor_class(m);
    cls.def("process_document", &process_document_py, py::arg("file_path"), py::arg("user_id") = py::none(),
            py::arg("skip_image_processing") = false, py::arg("temp_settings") = py::none());
    m.def("update_doc_status", &update_doc_status_py, py::arg("filename"), py::arg("step"),
          py::arg("step_label") = py::none(), py::arg("extra") = py::none());
    m.def("get_processing_status", &get_processing_status_py);
    // The time-out is keyword-only, so a third positional argument is refused instead of being
    // taken for it. The default of 60000 is one minute.
    m.def("generate_paddleocr_image_description", &image_caption_py, py::arg("image_path"), py::arg("ollama_url"),
          py::kw_only(), py::arg("_timeout_ms") = 60000);
    m.def("add_paddleocr_image_descriptions", &image_captions_py, py::arg("content"), py::arg("extract_dir"),
          py::arg("ollama_url"), py::kw_only(), py::arg("_timeout_ms") = 60000);
    // The Redis endpoint of status records and every other Redis user of the module.
    // The command time-out lets the tests reach a stalled server's time-out quickly.
    m.def("_set_redis_endpoint", &set_redis_endpoint_py, py::arg("host") = "127.0.0.1", py::arg("port") = 6379,
          py::arg("db") = 0, py::kw_only(), py::arg("_command_timeout_ms") = 30000);
    // Reading leaves the totals alone unless the caller asks for the reset.
    m.def("_ingest_timings", &ingest_timings_py, py::arg("reset") = false);
    m.def("_model_identity", &model_identity_py, py::arg("model"));
    m.def("_marked_embeddings", &marked_embeddings_py, py::arg("model"), py::arg("texts"));
}

DOCMILL_BINDING(150, register_ingest);

}  // namespace docmill::bind
