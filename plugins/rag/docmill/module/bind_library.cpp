// The Python face of the documents library: the module functions
// copy_to_rag_docs_path and process_document, and DocumentProcessor's
// watch_directory and remove_documents. Arguments are checked and read here;
// the library's work runs without the GIL, reaching the processor's record of
// watched files, its batch ingestion, its store and the graph processor
// through the adapters below, each taking the GIL for its own call.
#include <thread>

#include "common/errors.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "common/py/value.hpp"
#include "plugins/rag/docmill/library/document_removal.hpp"
#include "plugins/rag/docmill/library/folder_watch.hpp"
#include "plugins/rag/docmill/library/library_copy.hpp"
#include "plugins/rag/docmill/module/bind_processor.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/module/registry.hpp"
#include "plugins/rag/docmill/settings/rag_settings.hpp"

namespace docmill::bind {

namespace {

using common::Value;
using common::py_util::call_python;
using common::py_util::import_cached;
using common::py_util::str_of;
using common::py_util::without_gil;
using common::py_value::to_python;

bool ordinary_error(py::error_already_set &e) {
    return !common::py_util::is_interrupt(e) && e.matches(PyExc_Exception);
}

bool keyword_flag(py::handle value, const char *param) {
    if (!PyBool_Check(value.ptr())) common::py_util::raise_arg_type(param, "bool", value);
    return value.ptr() == Py_True;
}

std::string path_text(py::handle value, const char *param) {
    if (!PyUnicode_Check(value.ptr())) common::py_util::raise_arg_type(param, "str", value);
    std::string path = path_bytes(value);
    common::py_util::refuse_nul(path, param);
    return path;
}

// ---- copy_to_rag_docs_path ---------------------------------------------------------

// A source path as text or as the file system's bytes (kept as given).
std::string source_path(py::handle value, std::vector<bool> &as_bytes) {
    if (PyBytes_Check(value.ptr())) {
        std::string path(PyBytes_AS_STRING(value.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(value.ptr())));
        common::py_util::refuse_nul(path, "source_paths");
        as_bytes.push_back(true);
        return path;
    }
    std::string path = path_text(value, "source_paths");
    as_bytes.push_back(false);
    return path;
}

// A user id names a folder only as UTF-8 text: one whose text cannot be
// written so (bytes of a file name carried as escapes) is no user id.
std::string user_id_text(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) common::py_util::raise_arg_type("user_id", "str", value);
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (utf8) return std::string(utf8, static_cast<size_t>(size));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    throw py::value_error("Invalid user ID: " + str_of(py::repr(value)));
}

py::list copy_py(py::object source_paths, py::object rag_docs_path, py::object user_id, py::object all_users) {
    library::CopyRequest request;
    std::vector<bool> as_bytes;
    // A single text is one path (iterating it would copy its letters).
    if (PyUnicode_Check(source_paths.ptr()) || PyBytes_Check(source_paths.ptr())) {
        request.sources.push_back(source_path(source_paths, as_bytes));
    } else {
        for (py::handle item : py::iter(source_paths)) request.sources.push_back(source_path(item, as_bytes));
    }
    request.rag_docs_path = path_text(rag_docs_path, "rag_docs_path");
    if (!user_id.is_none()) request.user_id = user_id_text(user_id);
    request.all_users = keyword_flag(all_users, "all_users");
    std::vector<size_t> origins;
    std::vector<std::string> copied =
        without_gil([&] { return library::copy_to_rag_docs_path(request, {}, &origins); });
    // Each copy in the form its source was given, as os.path does.
    py::list out;
    for (size_t k = 0; k < copied.size(); ++k) {
        if (as_bytes[origins[k]])
            out.append(py::bytes(copied[k]));
        else
            out.append(path_str(copied[k]));
    }
    return out;
}

// ---- watch_directory -------------------------------------------------------------

// A loop of its own for one awaitable, closed afterwards. It is not made the
// thread's current loop: code inside the batch finds it as the running loop,
// and a loop the host set on this thread stays its current one.
py::object run_on_own_loop(const py::object &awaitable) {
    py::object loop = import_cached("asyncio").attr("new_event_loop")();
    auto close = [&] {
        try {
            loop.attr("run_until_complete")(loop.attr("shutdown_asyncgens")());
            loop.attr("run_until_complete")(loop.attr("shutdown_default_executor")());
        } catch (py::error_already_set &e) {
            // The batch's own outcome is what the caller gets; a failure while
            // closing its generators or executor is reported where Python reports it.
            e.discard_as_unraisable("closing the watch's event loop");
        }
        loop.attr("close")();
    };
    py::object result;
    try {
        result = loop.attr("run_until_complete")(awaitable);
    } catch (...) {
        close();
        throw;
    }
    close();
    return result;
}

class PyWatchPorts final : public library::WatchPorts {
  public:
    explicit PyWatchPorts(py::object self) : self_(std::move(self)) {}
    ~PyWatchPorts() override {
        py::gil_scoped_acquire gil;
        self_ = py::object();
        previous_ = py::object();
        summary_ = py::object();
    }

    std::optional<std::unordered_set<std::string>> record() override {
        return call_python([&]() -> std::optional<std::unordered_set<std::string>> {
            py::object held = py::getattr(self_, "watched_files", py::none());
            if (held.is_none() || !common::py_util::truthy(held)) return std::nullopt;
            std::unordered_set<std::string> paths;
            for (py::handle item : py::iter(held))
                if (PyUnicode_Check(item.ptr())) paths.insert(path_bytes(item));
            return paths;
        });
    }

    void replace_record(const std::vector<std::string> &paths) override {
        call_python([&] {
            had_record_ = py::hasattr(self_, "watched_files");
            if (had_record_) previous_ = self_.attr("watched_files");
            py::set current;
            for (const auto &p : paths) current.add(path_str(p));
            self_.attr("watched_files") = current;
        });
    }

    void restore_record() override {
        call_python([&] {
            if (had_record_)
                self_.attr("watched_files") = previous_;
            else if (py::hasattr(self_, "watched_files"))
                py::delattr(self_, "watched_files");
        });
    }

    void add_documents(const std::vector<std::string> &files, const std::string &base_path) override {
        struct Held {
            py::object awaitable;
            ~Held() {
                py::gil_scoped_acquire gil;
                awaitable = py::object();
            }
        } held;
        bool loop_here = false;
        call_python([&] {
            py::list listed;
            for (const auto &f : files) listed.append(path_str(f));
            // Looked up now, so a replaced or subclassed add_documents is the one run.
            held.awaitable = self_.attr("add_documents")(listed, py::arg("base_path") = path_str(base_path));
            loop_here = !import_cached("asyncio").attr("_get_running_loop")().is_none();
        });
        if (!loop_here) {
            call_python([&] { summary_ = run_on_own_loop(held.awaitable); });
            return;
        }
        // A loop runs on this thread and cannot run the batch while this call
        // blocks it: a helper thread runs it on a loop of its own, and this
        // thread waits without the GIL.
        std::exception_ptr failure;
        std::thread helper([&] {
            try {
                call_python([&] { summary_ = run_on_own_loop(held.awaitable); });
            } catch (...) {
                failure = std::current_exception();
            }
        });
        helper.join();
        if (failure) std::rethrow_exception(failure);
    }

    void print_failure(const std::exception_ptr &failure) override {
        call_python([&] {
            std::string text;
            try {
                std::rethrow_exception(failure);
            } catch (const common::HostErrorOrigin &origin) {
                try {
                    std::rethrow_exception(origin.original);
                } catch (py::error_already_set &e) {
                    auto held = [](py::handle h) {
                        return h ? py::reinterpret_borrow<py::object>(h) : py::object(py::none());
                    };
                    import_cached("traceback")
                        .attr("print_exception")(held(e.type()), held(e.value()), held(e.trace()));
                    return;
                } catch (const std::exception &e) {
                    text = e.what();
                }
            } catch (const std::exception &e) {
                text = e.what();
            }
            py::module_::import("sys").attr("stderr").attr("write")(py::str("watch_directory failed: " + text + "\n"));
        });
    }

    py::object summary() const { return summary_; }

  private:
    py::object self_;
    bool had_record_ = false;
    py::object previous_;
    py::object summary_;
};

py::object watch_py(py::object self, py::object directory_path) {
    common::py_util::check_arg(directory_path, "directory_path", common::py_util::ArgKind::str);
    const std::string folder = path_bytes(directory_path);
    PyWatchPorts ports(self);
    library::WatchOutcome outcome = without_gil([&] { return library::watch_directory(folder, ports); });
    if (outcome.handed_off) return ports.summary();
    return to_python(outcome.result);
}

// ---- remove_documents ----------------------------------------------------------------

class PyRemovalPorts final : public library::RemovalPorts {
  public:
    explicit PyRemovalPorts(py::object self) : self_(std::move(self)) {}
    ~PyRemovalPorts() override {
        py::gil_scoped_acquire gil;
        self_ = py::object();
    }

    std::string documents_root() override {
        Value settings = get_rag_settings();
        const Value root = settings.value("rag_docs_path", Value(""));
        return root.is_string() ? root.get<std::string>() : common::py_str(root);
    }

    Value chunk_ids(const Value &where) override {
        return call_python([&] {
            py::object answer = store().attr("get")(py::arg("where") = to_python(where));
            return common::py_value::to_value(answer[py::str("ids")]);
        });
    }

    void delete_chunks(const Value &ids) override {
        call_python([&] { store().attr("delete")(py::arg("ids") = to_python(ids)); });
    }

    Value delete_graph_data(const std::vector<std::string> &sources, const std::string &owner) override {
        return call_python([&] {
            py::list listed;
            for (const auto &s : sources) listed.append(path_str(s));
            py::object processor = core_module().attr("GraphRAGProcessor")();
            return record_value(processor.attr("delete_document_data")(listed, py::arg("user_id") = path_str(owner)));
        });
    }

  private:
    // The processor's store handle; one that has neither ingested nor searched
    // takes the shared store, as search does. GIL held.
    py::object store() {
        py::object collection = py::getattr(self_, "collection", py::none());
        if (collection.is_none()) {
            py::object pair = core_module().attr("get_global_postgresql")();
            collection = PyTuple_Check(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) > 1 ? pair[py::int_(1)] : pair;
            self_.attr("collection") = collection;
        }
        if (collection.is_none()) throw common::RuntimeError("the document store is not available");
        return collection;
    }

    py::object self_;
};

library::RemovalPath removal_path(py::handle item) {
    library::RemovalPath p;
    p.kind = common::py_util::type_name(item);
    try {
        p.shown = str_of(item);
    } catch (py::error_already_set &e) {
        if (!ordinary_error(e)) throw;
        p.shown = "<" + p.kind + ">";
    }
    if (PyBytes_Check(item.ptr())) {
        p.text = item.cast<std::string>();
    } else if (PyUnicode_Check(item.ptr())) {
        try {
            p.text = path_bytes(item);
        } catch (py::error_already_set &e) {
            if (!ordinary_error(e)) throw;
            p.kind = "str that names no file";
        }
    }
    return p;
}

py::object remove_py(py::object self, py::object file_paths, py::object user_id, py::object all_users) {
    library::RemovalRequest request;
    request.all_users = keyword_flag(all_users, "all_users");
    py::list items;  // the entries as gone through, for the record of a failing one
    if (file_paths.is_none()) {
        request.paths_given = false;
    } else if (PyUnicode_Check(file_paths.ptr()) || PyBytes_Check(file_paths.ptr())) {
        request.paths.push_back(removal_path(file_paths));
        items.append(file_paths);
    } else {
        try {
            for (py::handle item : py::iter(file_paths)) {
                items.append(item);
                request.paths.push_back(removal_path(item));
            }
        } catch (py::error_already_set &e) {
            if (!ordinary_error(e)) throw;
            request.paths_error = str_of(e.value());
        }
    }
    if (!user_id.is_none()) {
        request.user_id_given = true;
        request.user_id_kind = common::py_util::type_name(user_id);
        if (PyUnicode_Check(user_id.ptr())) {
            try {
                request.user_id = common::py_util::utf8_of(user_id);
            } catch (py::error_already_set &e) {
                if (!ordinary_error(e)) throw;
            }
        }
    }

    PyRemovalPorts ports(self);
    library::RemovalOutcome outcome = without_gil([&] { return library::remove_documents(request, ports); });
    py::dict result = to_python(outcome.result);
    // The caller's own values go back into the record, whatever kind they are.
    if (result.contains("file_paths")) result["file_paths"] = file_paths;
    if (result.contains("user_id")) result["user_id"] = user_id;
    if (outcome.path_index && result.contains("path")) result["path"] = items[*outcome.path_index];
    return std::move(result);
}

void register_library(py::module_ &m) {
    m.def("copy_to_rag_docs_path", &copy_py, py::arg("source_paths"), py::arg("rag_docs_path"),
          py::arg("user_id") = py::none(), py::kw_only(), py::arg("all_users") = false,
          "파일 또는 디렉토리를 RAG_DOCS_PATH로 복사하는 함수");
    m.def(
        "process_document",
        [](py::object processor, py::object file_path) { return processor.attr("process_document")(file_path); },
        py::arg("processor"), py::arg("file_path"),
        "Hands one file to processor.process_document and returns its result unchanged.");
    auto cls = processor_class(m);
    cls.def("watch_directory", &watch_py, py::arg("directory_path"),
            "Scans the folder once and hands the supported files not seen by the previous scan to add_documents.");
    cls.def("remove_documents", &remove_py, py::arg("file_paths") = py::none(), py::arg("user_id") = py::none(),
            py::kw_only(), py::arg("all_users") = false,
            "Removes documents with their chunks, graph data, extracted images and emptied folders.");
}

}  // namespace

DOCMILL_BINDING(190, register_library);

}  // namespace docmill::bind
