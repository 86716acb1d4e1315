/*
 * Runs the OCR and vision page routes by giving each C++ route function a set of callbacks, its
 * ports, that reach the Python processors and page store. A route method builds a HeldRun for the
 * Python objects, a PageDocument that gathers the page saves, and ports whose lambdas share both;
 * the route function then decides which ports to call. run_processor fills held.run, so it has to
 * come before the ports that use the run, and in the vision routes queued_pages has to come before
 * save_page. The lambdas refer to locals of the route method, so the ports must not outlive that
 * call.
 */
#include "plugins/rag/docmill/module/page_routes.hpp"

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/value.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/processor/doc_status.hpp"
#include "plugins/rag/docmill/processor/ingest/document_images.hpp"
#include "plugins/rag/docmill/processor/ingest/stored_path.hpp"
#include "plugins/rag/docmill/processor/ocr/captions.hpp"
#include "plugins/rag/docmill/processor/ocr/direct_ocr.hpp"
#include "plugins/rag/docmill/processor/ocr/direct_vision.hpp"
#include "plugins/rag/docmill/processor/ocr/failed_run.hpp"
#include "plugins/rag/docmill/processor/ocr/ocr_marker.hpp"
#include "plugins/rag/docmill/processor/ocr/vision_marker.hpp"
#include "plugins/rag/docmill/processor/pages/page_document.hpp"

namespace docmill::bind {

namespace {

using common::Value;
using common::py_util::call_python;
using common::py_value::to_python;
namespace ig = docmill::ingest;
namespace oc = docmill::ocr;

// The Python objects of one run, dropped with the GIL held when the route returns.
struct HeldRun {
    // All three start empty and are filled by the ports: run by run_processor, result and queue by
    // the vision ports alone.
    py::object run, result, queue;
    ~HeldRun() {
        py::gil_scoped_acquire gil;
        // Emptied here and not left to the member destructors, which run after this body, when gil
        // has already been released; dropping a reference then would touch Python counts without
        // the GIL.
        run = result = queue = py::object();
    }
};

// The document a run's page saves gather (see pages/page_document.hpp); none
// for an owner that is not text, whose pages the page store refuses anyway.
std::unique_ptr<pages::PageDocument> page_document(const Value &user_id, const std::string &file_path) {
    // Users of the returned pointer have to allow for null: commit_pages returns at once on it,
    // and the save ports pass it on to PageDocument::Scope.
    if (!user_id.is_string()) return nullptr;
    return std::make_unique<pages::PageDocument>(user_id.get<std::string>(), file_path);
}

// Commits what the run's saves gathered. A page that failed to store counts
// as missing: the document then records more chunks than it holds, so no
// later run takes it for whole.
void commit_pages(pages::PageDocument *document, const HeldRun &held) {
    if (!document) return;
    // The run is empty if the processor failed before OcrRun was made, and a run may lack
    // failed_pages; both count as 0 failures. A run whose failed_pages is 2 commits with 2.
    const int64_t failed = call_python(
        [&] { return held.run ? py::getattr(held.run, "failed_pages", py::int_(0)).cast<int64_t>() : int64_t{0}; });
    document->commit(failed);
}

// What a vision route reads of the processor's answer (called with the GIL).
oc::VisionAnswer read_answer(const py::object &r) {
    // A dict fills the named fields, and an absent key leaves its field at the default. Any other
    // answer is described by its length: a list of 3 pages gives length 3, while None has no
    // length and gives the text of Python's TypeError instead.
    oc::VisionAnswer a;
    if (PyDict_Check(r.ptr())) {
        auto d = py::reinterpret_borrow<py::dict>(r);
        a.shape = oc::VisionAnswer::Shape::MAP;
        if (d.contains("status")) a.status = record_value(d["status"]);
        if (d.contains("message")) a.message = record_value(d["message"]);
        if (d.contains("successful_pages")) a.successful_pages = record_value(d["successful_pages"]);
        if (d.contains("total_pages")) a.total_pages = record_value(d["total_pages"]);
        return a;
    }
    const Py_ssize_t n = PyObject_Length(r.ptr());
    if (n >= 0) {
        a.length = static_cast<size_t>(n);
    } else {
        // A negative length means Python has an error pending. Building error_already_set takes it
        // over and clears it, so this has to come before any further Python call.
        py::error_already_set e;
        // TypeError is the sign of an object without a length and becomes part of the answer; an
        // error raised inside the object's own length method goes on to the caller.
        if (!e.matches(PyExc_TypeError)) throw e;
        a.length_error = common::py_util::text_of(e.value());
    }
    return a;
}

// Implements the four page routes over one Python processor object. It keeps no state of a run in
// itself: that lives in locals of each route method and goes when the method returns.
class PyPageRoutes final : public ig::PageRoutes {
  public:
    PyPageRoutes(py::object self, std::optional<Value> caller_user_id)
        : self_(std::move(self)), caller_user_id_(std::move(caller_user_id)) {}
    ~PyPageRoutes() override {
        py::gil_scoped_acquire gil;
        // Released while the GIL is held, for the same reason as in HeldRun.
        self_ = py::object();
    }

    Value direct_ocr(const std::string &file_path, const Value &user_id, const Value &settings) override {
        // Declared before the document and the ports, so it is destroyed after them and the
        // lambdas never refer to a dead run.
        HeldRun held;
        const auto document = page_document(user_id, file_path);
        oc::OcrRoutePorts ports;
        ports.run_processor = [&](const Value &config) {
            return call_python([&] {
                py::object cls = host_module("paddleocr_processor").attr("PaddleOCRDocumentProcessor");
                py::object processor = cls(to_python(config));
                // Stored before process_document starts, because the call needs the run's
                // progress_callback, and so that the run is still there for commit if processing
                // throws.
                held.run = core_module().attr("OcrRun")(self_, "paddleocr", path_str(file_path), to_python(user_id),
                                                        to_python(settings));
                py::object result = processor.attr("process_document")(
                    path_str(file_path), py::arg("progress_callback") = held.run.attr("progress_callback"),
                    py::arg("mark_complete_in_redis") = true);
                if (!PyDict_Check(result.ptr())) throw common::TypeError("the OCR result is not a map");
                return record_value(result);
            });
        };
        ports.save_page = [&](const Value &entry) {
            // The scope is open for the whole Python call, so that a page stored during it is
            // gathered into this run's document.
            pages::PageDocument::Scope scope(document.get());
            return call_python([&] { return held.run.attr("save_page_to_db")(to_python(entry)).cast<int64_t>(); });
        };
        ports.commit = [&] { commit_pages(document.get(), held); };
        ports.all_failed = [&] { return call_python([&] { return held.run.attr("all_failed").cast<bool>(); }); };
        ports.describe = [](const std::string &content, const std::string &folder, const Value &proxy) {
            // Checked first so that a null or numeric setting fails with an error that names
            // ollama_url, before any captioning begins.
            if (!proxy.is_string()) throw common::TypeError("ollama_url must be str");
            return oc::add_image_captions(content, folder, proxy.get<std::string>());
        };
        ports.completed = completed_for(user_id);
        return oc::direct_ocr_route(file_path, settings, ports);
    }

    std::optional<Value> direct_vision(const std::string &file_path, const Value &user_id,
                                       const Value &settings) override {
        HeldRun held;
        // Taken before the processor can write images, since undo needs the folder as it stood
        // before this run.
        const ig::FolderSnapshot images(ig::extraction_folder(file_path));
        const auto document = page_document(user_id, file_path);
        // The null filename selects the direct mode in vision_ports.
        oc::VisionPorts ports = vision_ports(held, file_path, user_id, settings, nullptr, document.get());
        ports.undo = [&] { oc::undo_page_run(&images); };
        return oc::direct_vision_route(file_path, user_id, settings, ports);
    }

    Value vision_marker(const Value &marker, const std::string &file_path, const std::string &owner,
                        const Value &settings) override {
        const oc::MarkerFiles files = oc::read_marker(marker, file_path);
        // The route gets both ids: stored_as is the one pages are saved and statuses set under,
        // owner the one the document belongs to. They differ when the caller gave an id of its
        // own.
        const Value stored_as = pages_owner(owner);
        HeldRun held;
        const ig::FolderSnapshot images(ig::extraction_folder(file_path));
        const auto document = page_document(stored_as, file_path);
        // The run_processor port keeps this pointer to the filename, so files has to live as long
        // as ports.
        oc::VisionPorts ports =
            vision_ports(held, file_path, stored_as, settings, &files.original_filename, document.get());
        ports.undo = [&] { oc::undo_page_run(&images); };
        return oc::vision_marker_route(marker, file_path, stored_as, owner, settings, ports);
    }

    Value ocr_marker(const Value &marker, const std::string &file_path, const std::string &owner,
                     const Value &settings) override {
        const oc::MarkerFiles files = oc::read_marker(marker, file_path);
        const Value stored_as = pages_owner(owner);
        HeldRun held;
        // The route saves under the source document's path (see ocr_marker_route).
        const std::string source = common::paths::join(common::paths::dirname(file_path), files.original_filename);
        // With file_path /in/a.marker and original filename b.pdf, the pages gather under
        // /in/b.pdf and not under the marker's path.
        const auto document = page_document(stored_as, source);
        // One object for the whole run, put in scope again at each save, so that all blocks of the
        // document share it.
        pages::DocumentDate date(source);
        oc::OcrMarkerPorts ports;
        ports.run_processor = [&](const Value &config, const std::string &pdf) {
            return call_python([&] {
                py::object cls = host_module("paddleocr_processor").attr("PaddleOCRDocumentProcessor");
                py::object processor = cls(to_python(config));
                // The run is made with the marker's path and the source filename, while the
                // processor below is given the path of the pdf itself.
                held.run =
                    core_module().attr("OcrRun")(self_, "paddleocr_marker", path_str(file_path), to_python(stored_as),
                                                 to_python(settings), py::str(files.original_filename));
                py::object result = processor.attr("process_document")(
                    path_str(pdf), py::arg("progress_callback") = held.run.attr("progress_callback"),
                    py::arg("mark_complete_in_redis") = true);
                return record_value(result);
            });
        };
        ports.save_document = [&](const std::string &text, const Value &metadata, const std::string &path,
                                  const Value &page_num, int64_t total_pages, int64_t offset) {
            pages::PageDocument::Scope scope(document.get());
            pages::DocumentDate::Scope dated(&date);
            call_python([&] {
                py::list docs;
                // The page store takes a list, so each block travels as a list of one Document.
                docs.append(core_module().attr("Document")(py::str(text), to_python(metadata)));
                py::object save = self_.attr("_save_page_documents_to_db");
                py::object settings_py = to_python(settings);
                // Only a block after the page's first passes an offset, so a
                // replaced page store without the keyword still serves page mode.
                if (offset > 0)
                    save(docs, path_str(path), to_python(stored_as), to_python(page_num), total_pages,
                         py::arg("settings") = settings_py, py::arg("chunk_offset") = offset);
                else
                    save(docs, path_str(path), to_python(stored_as), to_python(page_num), total_pages,
                         py::arg("settings") = settings_py);
            });
        };
        ports.commit = [&] {
            // No failed count is passed, as saves on this route go to the processor's own method
            // and not through held.run.
            if (document) document->commit();
        };
        return oc::ocr_marker_route(marker, file_path, stored_as, owner, settings, ports);
    }

  private:
    // The user id the marker routes store pages under: the caller's own id
    // when one was given at construction, else the document owner. A caller
    // that named no user (the command line) stores under the owner, as its
    // text documents are: the page store takes no other kind of user id.
    Value pages_owner(const std::string &owner) const {
        // A caller id that is present but not text, such as null, also falls back to the owner.
        // Caller "u1" with owner "u2" gives "u1"; a null caller gives "u2".
        return caller_user_id_ && caller_user_id_->is_string() ? *caller_user_id_ : Value(owner);
    }

    // Marks a document completed under the owner its pages are stored for.
    static std::function<void(const std::string &, const std::string &)> completed_for(const Value &owner) {
        // The extra fields are worked out once and held by value, so the returned function stays
        // valid after owner is gone.
        return [extra = owner_extra(owner)](const std::string &name, const std::string &label) {
            update_doc_status(Value(ig::stored_path_text(name)), "completed", label, &extra);
        };
    }

    // The vision run's ports: a direct run (original_filename null) or a
    // marker run, whose statuses go under the source file's name.
    oc::VisionPorts vision_ports(HeldRun &held, const std::string &file_path, const Value &user_id,
                                 const Value &settings, const std::string *original_filename,
                                 pages::PageDocument *document) {
        const bool marker = original_filename != nullptr;
        oc::VisionPorts ports;
        // The path, user id and settings are copied into the lambda, but held and the filename
        // pointer still refer to the route method's locals.
        ports.run_processor = [&held, this, file_path, user_id, settings, original_filename, marker](
                                  const Value &config, const std::string &path) {
            return call_python([&] {
                py::object cls = host_module("durivov_processor").attr("DurivovDocumentProcessor");
                py::object processor = cls(to_python(config));
                py::object name = marker ? py::object(py::str(*original_filename)) : py::object(py::none());
                held.run =
                    core_module().attr("OcrRun")(self_, marker ? "durivov_marker" : "durivov", path_str(file_path),
                                                 to_python(user_id), to_python(settings), name);
                // Kept in held as well as summarised by read_answer, because convert_documents
                // later needs the full Python object.
                held.result = processor.attr("process_document")(
                    path_str(path), held.run.attr("progress_callback"),
                    held.run.attr(marker ? "marker_page_processed_callback" : "page_processed_callback"),
                    py::arg("mark_complete_in_redis") = true);
                return read_answer(held.result);
            });
        };
        ports.queued_pages = [&held] {
            return call_python([&] {
                // Fetched once and kept, so that the count returned here and the indexes used by
                // save_page refer to the same queue object. A count of 3 makes 0 to 2 the valid
                // indexes.
                held.queue = held.run.attr("page_results_queue");
                return static_cast<size_t>(py::len(held.queue));
            });
        };
        ports.save_page = [&held, marker, document](size_t i) {
            pages::PageDocument::Scope scope(document);
            return call_python([&] {
                py::object save = held.run.attr(marker ? "save_marker_page_to_db" : "save_page_to_db");
                return save(held.queue[py::int_(i)]).cast<int64_t>();
            });
        };
        ports.all_failed = [&held] { return call_python([&] { return held.run.attr("all_failed").cast<bool>(); }); };
        ports.commit = [&held, document] { commit_pages(document, held); };
        ports.convert_documents = [&held, this, file_path, user_id, settings] {
            return call_python([&] {
                py::object pages = held.result;
                // A dict answer carries its pages under "pages", with an empty list when the key
                // is absent; any other answer is itself taken as the pages.
                if (PyDict_Check(pages.ptr())) pages = held.result.attr("get")("pages", py::list());
                py::object docs = self_.attr("_convert_durivov_to_documents")(pages, path_str(file_path),
                                                                              to_python(user_id), to_python(settings));
                return static_cast<size_t>(py::len(docs));
            });
        };
        ports.completed = completed_for(user_id);
        ports.detect_communities = [](const Value &owner) {
            return call_python([&] {
                py::object graph = core_module().attr("KnowledgeGraph")();
                // The owner is set on the new graph before detection and also passed to it; the
                // port returns how many communities came back.
                graph.attr("user_id") = to_python(owner);
                return static_cast<size_t>(py::len(graph.attr("detect_communities")(to_python(owner))));
            });
        };
        return ports;
    }

    py::object self_;
    // Empty when made by the factory without a user id. Only pages_owner reads it, so the direct
    // routes use the user id they are passed.
    std::optional<Value> caller_user_id_;
};

}  // namespace

std::unique_ptr<ingest::PageRoutes> make_page_routes(py::object processor, common::Value caller_user_id) {
    // The optional is filled here even if the value is null, which is why pages_owner tests for
    // text and not just for presence.
    return std::make_unique<PyPageRoutes>(std::move(processor), std::move(caller_user_id));
}

std::unique_ptr<ingest::PageRoutes> make_page_routes(py::object processor) {
    return std::make_unique<PyPageRoutes>(std::move(processor), std::nullopt);
}

}  // namespace docmill::bind
