// The Python face of the documents library: the module functions
// copy_to_rag_docs_path and process_document, and DocumentProcessor's
// watch_directory and remove_documents. Arguments are checked and read here;
// the library's work runs without the GIL, reaching the processor's record of
// watched files, its batch ingestion, its store and the graph processor
// through the adapters below, each taking the GIL for its own call.
#include "common/errors.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "common/py/value.hpp"
#include "plugins/rag/docmill/library/document_removal.hpp"
#include "plugins/rag/docmill/library/folder_watch.hpp"
#include "plugins/rag/docmill/library/library_copy.hpp"
#include "plugins/rag/docmill/module/bind_processor.hpp"
#include "plugins/rag/docmill/module/host_library.hpp"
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

py::object watch_py(py::object self, py::object directory_path) {
    common::py_util::check_arg(directory_path, "directory_path", common::py_util::ArgKind::str);
    const std::string folder = path_bytes(directory_path);
    PyWatchPorts ports(self);
    library::WatchOutcome outcome = without_gil([&] { return library::watch_directory(folder, ports); });
    if (outcome.handed_off) return ports.summary();
    return to_python(outcome.result);
}

// ---- remove_documents ----------------------------------------------------------------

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
