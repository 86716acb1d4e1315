// The OCR page store's Python face: DocumentProcessor._save_page_documents_to_db
// and the run context of one OCR or vision run (OcrRun) with its page
// callbacks, page save workers and progress callback.
//
// The page save reads its arguments and the Documents into C++ values, then
// runs without the GIL; the question generator, the graph processor and the
// embedding model are reached through the module's ports, each taking the GIL
// for its own call. The run context's page queue is guarded by a C++ lock that
// is taken only with the GIL released and held only for one append or copy.
#include <atomic>
#include <cctype>
#include <mutex>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "common/py/value.hpp"
#include "plugins/rag/docmill/module/bind_processor.hpp"
#include "plugins/rag/docmill/module/host_models.hpp"
#include "plugins/rag/docmill/module/host_pages.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/module/host_questions.hpp"
#include "plugins/rag/docmill/module/registry.hpp"
#include "plugins/rag/docmill/processor/doc_status.hpp"
#include "plugins/rag/docmill/processor/ingest/stored_path.hpp"
#include "plugins/rag/docmill/processor/pages/page_document.hpp"
#include "plugins/rag/docmill/processor/pages/page_records.hpp"
#include "plugins/rag/docmill/processor/pages/page_save.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::bind {

namespace {

using common::Value;
using common::py_util::raise_arg_type;
using common::py_util::str_of;
using common::py_util::without_gil;

// ---- the page save -----------------------------------------------------------

// The settings switch: a missing key counts as "true"; a bool is used as is;
// any other value by its lower-cased text.
bool switch_on(const py::dict &settings, const char *key) {
    if (!settings.contains(key)) return true;
    py::object v = settings[key];
    if (PyBool_Check(v.ptr())) return v.ptr() == Py_True;
    // Everything but a bool is matched as text: the number 1 gives "1" and is on, while 2, None
    // and an empty string are off, as is "yes" with a space around it.
    std::string t = str_of(v);
    // The cast to unsigned char matters because std::tolower is undefined for negative values,
    // which the bytes of non-ASCII UTF-8 text are where char is signed.
    for (auto &c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t == "true" || t == "yes" || t == "1" || t == "on";
}

// A metadata value: a top-level date or date-time becomes its ISO text.
Value metadata_value(py::handle v) {
    // Looked up once and kept as a borrowed pointer; the datetime module keeps its date type
    // alive. The GIL guards this first-use setup.
    static PyObject *date_type = nullptr;
    if (!date_type) date_type = common::py_util::import_cached("datetime").attr("date").ptr();
    // Python's datetime is a subclass of date, so this one test covers both.
    if (PyObject_IsInstance(v.ptr(), date_type) == 1) return str_of(v.attr("isoformat")());
    return record_value(v);
}

void exact(py::handle obj, bool ok, const char *param, const char *expected) {
    if (!ok) raise_arg_type(param, expected, obj);
}

// Checks the arguments, copies settings and Documents into a PageSaveCall, then runs the save.
// Nothing is stored until the whole list has been read, so one malformed Document raises before
// the save begins.
void save_page_documents_py(py::object self, py::object documents, py::object file_path, py::object user_id,
                            py::object current_page, py::object total_pages, py::object settings,
                            int64_t chunk_offset) {
    exact(documents, PyList_CheckExact(documents.ptr()), "documents", "list");
    exact(file_path, PyUnicode_CheckExact(file_path.ptr()), "file_path", "str");
    exact(user_id, PyUnicode_CheckExact(user_id.ptr()), "user_id", "str");
    // The exact check also refuses a bool, which Python counts as a subclass of int; True is not
    // accepted as page 1.
    exact(current_page, PyLong_CheckExact(current_page.ptr()), "current_page", "int");
    exact(total_pages, PyLong_CheckExact(total_pages.ptr()), "total_pages", "int");
    exact(settings, settings.is_none() || PyDict_CheckExact(settings.ptr()), "settings", "dict or None");
    // An empty page returns before the settings or the processor are looked at, but after the type
    // checks, so wrong argument types still raise.
    if (py::len(documents) == 0) return;

    py::object resolved = settings;
    // An empty dict counts as no settings, just like None, and the processor's own settings take
    // over. They are tested with PyDict_Check, which lets a dict subclass through, unlike the
    // exact check on the argument.
    if (settings.is_none() || py::len(settings) == 0) resolved = self.attr("settings");
    if (!PyDict_Check(resolved.ptr())) raise_arg_type("settings", "dict", resolved);
    auto current = py::reinterpret_borrow<py::dict>(resolved);

    pages::PageSaveCall call;
    call.file_path = path_bytes(file_path);  // the file system's name: not always UTF-8
    call.user_id = common::py_util::utf8_of(user_id);
    call.current_page = current_page.cast<int64_t>();
    call.total_pages = total_pages.cast<int64_t>();
    call.chunk_offset = chunk_offset;
    call.use_enhanced_embedding = switch_on(current, "use_enhanced_embedding");
    call.enable_graphrag = switch_on(current, "enable_graphrag");
    // The text form always has a value, "normal" when the key is missing.
    call.rag_mode_text = current.contains("rag_mode") ? str_of(current["rag_mode"]) : "normal";
    call.strategy_text =
        current.contains("enhanced_embedding_strategy") ? str_of(current["enhanced_embedding_strategy"]) : "questions";
    // These two are filled only when the key is present, which keeps a missing setting distinct
    // from one that was given. Without rag_mode, rag_mode_text is "normal" while rag_mode keeps
    // its initial state.
    if (current.contains("rag_mode")) call.rag_mode = record_value(current["rag_mode"]);
    if (current.contains("chunking_strategy")) call.chunking_strategy = record_value(current["chunking_strategy"]);

    for (py::handle doc : documents) {
        pages::SaveDocument d;
        py::object content = doc.attr("page_content");
        if (!PyUnicode_Check(content.ptr())) raise_arg_type("page_content", "str", content);
        d.text = common::py_util::utf8_of(content);
        py::object metadata = doc.attr("metadata");
        if (!PyDict_Check(metadata.ptr())) raise_arg_type("metadata", "dict", metadata);
        d.metadata = Value::object();
        // Keys are stored by their text, so a metadata key 3 becomes "3". Dates are converted only
        // as direct values of this dict; nested values go through record_value as they are.
        for (auto item : py::reinterpret_borrow<py::dict>(metadata))
            d.metadata[str_of(item.first)] = metadata_value(item.second);
        call.documents.push_back(std::move(d));
    }

    // The ports hold a plain pointer to this object, so it must outlive the save. It does, because
    // the call below returns only when the save is over, and it is destroyed with the GIL held
    // again.
    PyModelSource models(self.cast<std::shared_ptr<DocumentProcessor>>()->snapshot());
    pages::PageSavePorts ports;
    ports.models = &models;
    ports.make_generator = &make_question_generator;
    ports.graph_lookup = &page_graph_lookup;
    ports.document_date = pages::PageServices::defaults().document_date;
    // From here only `call` and `ports` are used; no Python object may be touched directly while
    // the GIL is released.
    without_gil([&] { pages::save_page_documents(call, ports); });
}

// ---- the run context -----------------------------------------------------------

enum class RunKind { PADDLEOCR, DURIVOV, DURIVOV_MARKER, PADDLEOCR_MARKER };

// The match is exact and case-sensitive: "PaddleOCR" is refused with ValueError just like an
// unknown name.
RunKind run_kind(const std::string &name) {
    if (name == "paddleocr") return RunKind::PADDLEOCR;
    if (name == "durivov") return RunKind::DURIVOV;
    if (name == "durivov_marker") return RunKind::DURIVOV_MARKER;
    if (name == "paddleocr_marker") return RunKind::PADDLEOCR_MARKER;
    throw common::ValueError("unknown OCR run kind: " + name);
}

// Holds the state of one run. The page callbacks append each finished page to the queue,
// page_results_queue hands out copies of it, and the save workers turn one such entry into
// Documents, store them and count the outcome. Nothing takes entries out while the object lives,
// so every queued page result stays in memory until the run is destroyed.
class OcrRun {
  public:
    OcrRun(py::object processor, std::string kind, py::object file_path, py::object user_id, py::object settings,
           py::object original_filename)
        : kind_(run_kind(kind)),
          kind_name_(std::move(kind)),
          processor_(std::move(processor)),
          file_path_(std::move(file_path)),
          user_id_(std::move(user_id)),
          settings_(std::move(settings)) {
        // Checked before path_bytes reads the path on the next line.
        if (!PyUnicode_Check(file_path_.ptr())) raise_arg_type("file_path", "str", file_path_);
        // Created once per run so that every save_worker call can use the same object.
        date_ = std::make_unique<pages::DocumentDate>(path_bytes(file_path_));
        if (!PyDict_Check(settings_.ptr())) raise_arg_type("settings", "dict", settings_);
        // Without an original name, the last part of the path is used: "/in/report.pdf" gives
        // "report.pdf", passed through stored_path_text.
        original_filename_ = original_filename.is_none()
                                 ? py::str(ingest::stored_path_text(common::paths::basename(path_bytes(file_path_))))
                                 : original_filename;
    }
    // Gives back the references the queue owns, so the GIL must be held. They are moved out under
    // the lock and dropped after it, because freeing the last reference to an object can run
    // Python code, which must not happen while the lock is held.
    ~OcrRun() {
        std::vector<PyObject *> left;
        {
            std::lock_guard<std::mutex> hold(lock_);
            left.swap(queue_);
        }
        for (PyObject *o : left) Py_DECREF(o);
    }

    // Tells the kind the run was created with. It is separate from the marker_member arguments,
    // which tell which of the two Python method names was called.
    bool marker() const { return kind_ == RunKind::DURIVOV_MARKER || kind_ == RunKind::PADDLEOCR_MARKER; }

    // page_processed_callback / marker_page_processed_callback
    void page_callback(py::object page_result, py::object current_page, py::object total_pages, bool marker_member) {
        // An ordinary Python error ends in the log and not at the caller, so a page that could not
        // be queued does not interrupt whoever reports pages. The success line is logged before
        // the append, so it can be followed by the failure line.
        auto &log = logger();
        const std::string tag = marker_member ? "[마커] " : "";
        try {
            const std::string pages = str_of(current_page) + "/" + str_of(total_pages);
            log.info("📥 " + tag + "페이지 " + pages + " 처리 완료 (큐에 추가)");
            if (!marker_member) {
                const bool is_map = PyDict_Check(page_result.ptr());
                log.info("🔍 DEBUG - page_result keys: " +
                         (is_map ? str_of(page_result.attr("keys")()) : std::string("NOT A DICT")));
                log.info("🔍 DEBUG - page_result type: " + str_of(py::type::of(page_result)));
                if (is_map) {
                    auto d = py::reinterpret_borrow<py::dict>(page_result);
                    // A missing key leaves md as a null object, which tests false, so n becomes 0
                    // and len() is never called on it.
                    py::object md = d.contains("markdown") ? py::object(d["markdown"]) : py::object();
                    const size_t n = md ? py::len(md) : 0;
                    log.info("🔍 DEBUG - markdown length: " + std::to_string(n));
                    // The slice takes at most the first 200 characters; shorter text comes back
                    // whole.
                    if (n > 0) log.debug("🔍 DEBUG - markdown preview: " + str_of(md[py::slice(0, 200, 1)]));
                }
            }
            // These three keys are the ones save_worker reads, so an entry of page_results_queue
            // can be passed to it as page_data unchanged.
            py::dict entry;
            entry["page_result"] = page_result;
            entry["current_page"] = current_page;
            entry["total_pages"] = total_pages;
            // Ownership moves into the raw pointer while the GIL is still held. The append can
            // then copy a plain pointer without touching reference counts, which would be unsafe
            // without the GIL.
            PyObject *raw = entry.release().ptr();
            // Waiting for lock_ with the GIL released keeps other Python threads running. The
            // guard ends inside the lambda, so the lock is free again before this thread waits for
            // the GIL, and neither is held while waiting for the other.
            without_gil([&] {
                std::lock_guard<std::mutex> hold(lock_);
                queue_.push_back(raw);
            });
        } catch (py::error_already_set &e) {
            // Errors that ordinary_error does not accept go on to the caller; the rest become the
            // two log lines below.
            if (!ordinary_error(e)) throw;
            log.error("❌ " + tag + "페이지 " + str_of(current_page) + "/" + str_of(total_pages) +
                      " 큐 추가 실패: " + str_of(e.value()));
            log.error(error_trace(e));
        }
    }

    // save_page_to_db / save_marker_page_to_db
    int64_t save_worker(py::object page_data, bool marker_member) {
        // Read outside the try block: page_data without one of these keys raises to the caller and
        // is not counted as a failed page.
        py::object page_result = page_data["page_result"];
        py::object current_page = page_data["current_page"];
        py::object total_pages = page_data["total_pages"];
        auto &log = logger();
        const std::string tag = marker_member ? "[마커] " : "";
        // The run's pages share one read of the document's date.
        pages::DocumentDate::Scope dated(date_.get());
        try {
            const std::string pages = str_of(current_page) + "/" + str_of(total_pages);
            log.info("💾 " + tag + "페이지 " + pages + " DB 저장 시작");
            // These details are logged only for the plain durivov kind, and only through
            // save_page_to_db.
            if (!marker_member && kind_ == RunKind::DURIVOV) {
                const bool is_map = PyDict_Check(page_result.ptr());
                // Wrapping the keys in a list changes the logged text: ['markdown'] here, against
                // dict_keys(['markdown']) in the callback's line.
                log.info("🔍 DEBUG (save) - page_result keys: " +
                         (is_map ? str_of(py::list(page_result.attr("keys")())) : std::string("NOT A DICT")));
                log.info("🔍 DEBUG (save) - page_result type: " + common::py_util::type_name(page_result));
                if (is_map) {
                    auto d = py::reinterpret_borrow<py::dict>(page_result);
                    const size_t n = d.contains("markdown") ? py::len(d["markdown"]) : 0;
                    log.info("🔍 DEBUG (save) - markdown length: " + std::to_string(n));
                    log.info("🔍 DEBUG (save) - page_num: " +
                             (d.contains("page_num") ? str_of(d["page_num"]) : std::string("None")));
                }
            }
            // Called by name through the Python object, so an override in a subclass or on the
            // instance is honoured.
            py::object docs =
                processor_.attr("_convert_single_page_to_documents")(page_result, file_path_, user_id_, settings_);
            const int64_t n = static_cast<int64_t>(py::len(docs));
            // A page without Documents is an outcome of its own, not a failure. The return value
            // is 0 in both cases, so only the counters tell them apart.
            if (n == 0) {
                log.warning(std::string("⚠️") + (marker_member ? " [마커] " : "  ") + "페이지 " + pages +
                            ": 변환된 문서 없음");
                empty_pages_.fetch_add(1);
                return 0;
            }
            // Also called by name, which normally reaches save_page_documents_py. chunk_offset is
            // not passed and stays 0; an empty settings dict makes that function use the
            // processor's settings.
            processor_.attr("_save_page_documents_to_db")(docs, file_path_, user_id_, current_page, total_pages,
                                                          py::arg("settings") = settings_);
            log.info("✅ " + tag + "페이지 " + pages + " DB 저장 완료 (" + std::to_string(n) + "개 청크)");
            // Counted only after the save has returned. Three pages giving 4 chunks, no chunks and
            // an error leave stored 1, empty 1, failed 1 and total_chunks 4.
            stored_pages_.fetch_add(1);
            total_chunks_.fetch_add(n);
            return n;
        } catch (py::error_already_set &e) {
            if (!ordinary_error(e)) throw;
            // The failure is counted and logged, and 0 is returned in place of an exception, so a
            // worker can go on with its next page.
            failed_pages_.fetch_add(1);
            log.error("❌ " + tag + "페이지 " + str_of(current_page) + "/" + str_of(total_pages) +
                      " DB 저장 실패: " + str_of(e.value()));
            log.error(error_trace(e));
            return 0;
        }
    }

    // Writes one log line, then sets the document's status label to the message. There is no try
    // block here: unlike the page callbacks, an error in formatting or in the update reaches the
    // caller.
    void progress(py::object current, py::object total, py::object message) {
        auto checked = [&](py::handle v) {
            // Formats with an empty format specification, as an f-string does, so a type's own
            // __format__ is used. For a paddleocr run, 2, 10 and "ok" give "[PaddleOCR] 2/10: ok".
            // A null result means the Python error is already set.
            PyObject *r = PyObject_Format(v.ptr(), py::str("").ptr());
            if (!r) throw py::error_already_set();
            return str_of(py::reinterpret_steal<py::object>(r));
        };
        const bool paddle = kind_ == RunKind::PADDLEOCR || kind_ == RunKind::PADDLEOCR_MARKER;
        const std::string text = std::string(paddle ? "[PaddleOCR] " : "[Durivov] ") + checked(current) + "/" +
                                 checked(total) + ": " + checked(message);
        logger().info(text);
        // Marker runs report under original_filename_, the others under the base name of
        // file_path_. The two differ when the run was given an original name unlike that of the
        // file on disk.
        Value name = marker() ? record_value(original_filename_)
                              : Value(ingest::stored_path_text(common::paths::basename(path_bytes(file_path_))));
        Value label = common::py_value::to_value(message);
        // A user_id that is not a str is passed on as an empty Value and raises no error.
        const Value owner = owner_extra(PyUnicode_Check(user_id_.ptr()) ? Value(str_of(user_id_)) : Value());
        // Name, label and owner are C++ values by now, so the update can run without the GIL. The
        // pointer to owner stays valid because the call finishes before this function returns.
        without_gil([&] { update_doc_status_label(name, "processing", label, &owner); });
    }

    // Returns a new list on each read: changing the list leaves the queue alone, but the entry
    // dicts in it are the queue's own. Only raw pointers are copied under the lock; the queue's
    // references keep the objects alive until append adds new ones with the GIL held.
    py::list queue() {
        std::vector<PyObject *> copy = without_gil([&] {
            std::lock_guard<std::mutex> hold(lock_);
            return queue_;
        });
        py::list out;
        for (PyObject *o : copy) out.append(py::handle(o));
        return out;
    }

    // Must stay declared before kind_name_. Members are initialised in declaration order, and the
    // constructor reads `kind` for this one before moving the string into kind_name_; the other
    // way round, run_kind could see an emptied string.
    RunKind kind_;
    std::string kind_name_;
    py::object processor_, file_path_, user_id_, settings_, original_filename_;
    std::unique_ptr<pages::DocumentDate> date_;
    std::mutex lock_;
    std::vector<PyObject *> queue_;  // owned references
    // Atomic because save workers may run on several threads and take turns whenever a save
    // releases the GIL. Each counter is exact by itself, but reading several during a run gives no
    // common snapshot.
    std::atomic<int64_t> stored_pages_{0}, empty_pages_{0}, failed_pages_{0}, total_chunks_{0};
};

// Adds the save method to the class that processor_class returns, then registers OcrRun, whose
// workers call that method by name.
void register_page_save(py::module_ &m) {
    auto cls = processor_class(m);
    cls.def("_save_page_documents_to_db", &save_page_documents_py, py::arg("documents"), py::arg("file_path"),
            py::arg("user_id"), py::arg("current_page"), py::arg("total_pages"), py::arg("settings") = py::none(),
            py::kw_only(), py::arg("chunk_offset") = 0,
            "Stores the chunk Documents of one OCR or vision page in document_embeddings, one transaction.");

    // Every property below is read-only and there is no py::dynamic_attr(), so Python code cannot
    // assign to a run; its state changes only through the callbacks and workers.
    py::class_<OcrRun>(m, "OcrRun",
                       "One OCR or vision run of one document: its page queue, page callbacks, page save workers,\n"
                       "progress callback and page counts. kind: paddleocr, durivov, durivov_marker or\n"
                       "paddleocr_marker.")
        .def(py::init<py::object, std::string, py::object, py::object, py::object, py::object>(), py::arg("processor"),
             py::arg("kind"), py::arg("file_path"), py::arg("user_id"), py::arg("settings"),
             py::arg("original_filename") = py::none())
        .def_property_readonly("kind", [](const OcrRun &r) { return r.kind_name_; })
        .def_property_readonly("file_path", [](const OcrRun &r) { return r.file_path_; })
        .def_property_readonly("user_id", [](const OcrRun &r) { return r.user_id_; })
        .def_property_readonly("current_settings", [](const OcrRun &r) { return r.settings_; })
        .def_property_readonly("original_filename", [](const OcrRun &r) { return r.original_filename_; })
        .def_property_readonly("page_results_queue", &OcrRun::queue)
        .def_property_readonly("stored_pages", [](const OcrRun &r) { return r.stored_pages_.load(); })
        .def_property_readonly("empty_pages", [](const OcrRun &r) { return r.empty_pages_.load(); })
        .def_property_readonly("failed_pages", [](const OcrRun &r) { return r.failed_pages_.load(); })
        .def_property_readonly("total_chunks", [](const OcrRun &r) { return r.total_chunks_.load(); })
        .def_property_readonly("all_failed",
                               [](const OcrRun &r) {
                                   // False before the first page has finished, and false as soon
                                   // as one page was stored or came out empty. Failed 3, stored 0,
                                   // empty 0 gives true; the same with empty 1 gives false. The
                                   // answer is final only once the workers are done.
                                   return r.failed_pages_.load() > 0 && r.stored_pages_.load() == 0 &&
                                          r.empty_pages_.load() == 0;
                               })
        .def(
            "page_processed_callback",
            [](OcrRun &r, py::object p, py::object c, py::object t) { r.page_callback(p, c, t, false); },
            py::arg("page_result"), py::arg("current_page"), py::arg("total_pages"))
        .def(
            "marker_page_processed_callback",
            [](OcrRun &r, py::object p, py::object c, py::object t) { r.page_callback(p, c, t, true); },
            py::arg("page_result"), py::arg("current_page"), py::arg("total_pages"))
        .def(
            "save_page_to_db", [](OcrRun &r, py::object d) { return r.save_worker(d, false); }, py::arg("page_data"))
        .def(
            "save_marker_page_to_db", [](OcrRun &r, py::object d) { return r.save_worker(d, true); },
            py::arg("page_data"))
        .def("progress_callback", &OcrRun::progress, py::arg("current"), py::arg("total"), py::arg("message"));
}

}  // namespace

DOCMILL_BINDING(172, register_page_save);

}  // namespace docmill::bind
