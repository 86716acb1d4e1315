// Bindings of settings, configuration, search mode, model name, process label,
// database parameters, graph artifact folders and the JSON printer.
#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "common/py/stdout.hpp"
#include "common/py/value.hpp"
#include "plugins/rag/docmill/module/registry.hpp"
#include "plugins/rag/docmill/settings/artifact_paths.hpp"
#include "plugins/rag/docmill/settings/config_file.hpp"
#include "plugins/rag/docmill/settings/db_config.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/settings/process_label.hpp"
#include "plugins/rag/docmill/settings/rag_settings.hpp"
#include "plugins/rag/docmill/settings/search_mode.hpp"

namespace docmill::bind {

namespace {

using common::py_value::to_python;
using common::py_value::to_value;

using common::py_util::truthy;
using common::py_util::without_gil;

// "first non-empty" input form: nullopt when falsy, else the value's str().
std::optional<std::string> nonempty_text(py::handle obj) {
    // The null test has to come first, because dict_get hands back an empty object for a missing
    // key and there is then nothing to test for truth. None, "" and 0 all end as nullopt.
    if (!obj || !truthy(obj)) return std::nullopt;
    return common::py_util::text_of(obj);
}

using common::py_util::require_dict;

// A missing key gives an empty object rather than Python's None, so a caller can tell "no such
// key" from "key present with the value None".
py::object dict_get(const py::dict &d, const char *key) {
    py::str k(key);
    if (!d.contains(k)) return py::object();
    return d[k];
}

py::object make_path(const std::string &p) { return common::py_util::import_cached("pathlib").attr("Path")(p); }

py::object get_rag_settings_py() {
    // The settings are gathered into a plain Value with the GIL released; to_python creates Python
    // objects, so it waits until the lambda has returned and the GIL is held again.
    common::Value record = without_gil([&] { return get_rag_settings(); });
    return to_python(record);
}

py::object get_db_connection_config_py(py::module_ m) {
    // getVarVal is looked up on the module at every call, so a function assigned there from Python
    // is used from the next call on.
    py::object lookup_fn = m.attr("getVarVal");
    // The callback runs Python code, so the GIL stays held for the whole call, unlike in
    // get_rag_settings_py.
    common::Value cfg = get_db_connection_config([&](const std::string &name) -> std::optional<std::string> {
        py::object v = lookup_fn(py::str(name));
        // None here and empty text below both become nullopt, which gives the configuration code a
        // single form of "not set".
        if (v.is_none()) return std::nullopt;
        std::string s = common::py_util::text_of(v);
        if (s.empty()) return std::nullopt;
        return s;
    });
    return to_python(cfg);
}

std::string get_process_identifier_py() {
    ProcessFacts facts;
    facts.main_process = common::env::get("MORVO_MAIN_PROCESS");
    facts.worker_type = common::env::get("WORKER_TYPE");
    facts.thread_name = py::str(common::py_util::import_cached("threading").attr("current_thread")().attr("name"));
    // sys.argv can be missing or empty, for example in an embedded interpreter. Such an error
    // leaves argv0 at its default and the label is built from the other facts, while an interrupt
    // still goes through.
    try {
        py::object argv = common::py_util::import_cached("sys").attr("argv");
        facts.argv0 = common::py_util::carried_utf8_of(py::str(argv[py::int_(0)]));
    } catch (py::error_already_set &e) {
        if (common::py_util::is_interrupt(e)) throw;
    }
    return get_process_identifier(facts);
}

std::string normalize_rag_search_mode_py(py::object value) {
    return normalize_rag_search_mode(nonempty_text(value).value_or(""));
}

std::string resolve_active_ai_model_py(py::object settings) {
    py::dict d = require_dict(settings, "settings");
    std::optional<std::string> provider;
    // This tests that the key exists, not that its value is truthy, so a stored empty string still
    // goes through text_of.
    if (py::object p = dict_get(d, "ai_provider")) provider = common::py_util::text_of(p);
    return resolve_active_ai_model(provider, [&](const std::string &key) {
        ModelCandidate c;
        py::object v = dict_get(d, key.c_str());
        if (!v) return c;
        // Strings are tested before truthiness, so "" is reported as TEXT with empty text, not as
        // SKIP. None or 0 gives SKIP, and a value such as 42 gives NON_TEXT carrying its type
        // name.
        if (PyUnicode_Check(v.ptr())) {
            c.kind = ModelCandidate::Kind::TEXT;
            c.text = common::py_util::utf8_of(v);
        } else if (!truthy(v)) {
            c.kind = ModelCandidate::Kind::SKIP;
        } else {
            c.kind = ModelCandidate::Kind::NON_TEXT;
            c.text = common::py_util::type_name(v);
        }
        return c;
    });
}

py::object get_rerirova_storage_base_py(py::object settings) {
    py::dict d = require_dict(settings, "settings");
    return make_path(get_rerirova_storage_base(nonempty_text(dict_get(d, "rag_docs_path"))));
}

py::object get_rerirova_output_root_py(py::object settings, py::object user_id) {
    py::dict d = require_dict(settings, "settings");
    // nonempty_text would turn a value of another type into text, so the type check must run
    // before it.
    common::py_util::require_optional_str(user_id, "user_id");
    // The argument and the user_id from settings are passed separately; the choice between them is
    // left to get_rerirova_output_root.
    return make_path(get_rerirova_output_root(nonempty_text(dict_get(d, "rag_docs_path")), nonempty_text(user_id),
                                              nonempty_text(dict_get(d, "user_id"))));
}

void output_json_py(py::object data) {
    // Declared outside the try so that the error text outlives the handlers and the envelope is
    // built after they have finished.
    py::object failure;
    try {
        // Both encoding and printing are inside the try, so a failed write also leads to the error
        // envelope.
        common::py_util::print_line(common::py_value::dumps_unicode(data));
        return;
    } catch (py::error_already_set &e) {
        if (common::py_util::is_interrupt(e)) throw;
        failure = py::str(e.value());
    } catch (const std::exception &e) {
        failure = py::str(e.what());
    }
    py::dict envelope;
    envelope["status"] = "error";
    // The reader still gets a JSON object when the data cannot be encoded. This second print is
    // not guarded, so an error here reaches the caller.
    envelope["message"] = py::str("JSON encoding error: ") + failure;
    envelope["logs"] = py::list();
    common::py_util::print_line(common::py_value::dumps_unicode(envelope));
}

}  // namespace

void register_settings(py::module_ &m) {
    m.def("load_morvo_config", [] { without_gil([] { load_morvo_config(); }); });
    m.def("get_rag_settings", &get_rag_settings_py);
    // The lambda captures the module by value and so holds its own reference, which
    // get_db_connection_config_py needs for the getVarVal lookup.
    m.def("get_db_connection_config", [m]() { return get_db_connection_config_py(m); });
    m.def("get_process_identifier", &get_process_identifier_py);
    m.def("normalize_rag_search_mode", &normalize_rag_search_mode_py, py::arg("value"));
    m.def("resolve_active_ai_model", &resolve_active_ai_model_py, py::arg("settings"));
    m.def("get_rerirova_storage_base", &get_rerirova_storage_base_py, py::arg("settings"));
    m.def("get_rerirova_output_root", &get_rerirova_output_root_py, py::arg("settings"),
          py::arg("user_id") = py::none());
    m.def("output_json", &output_json_py, py::arg("data"));
}

DOCMILL_BINDING(10, register_settings);

}  // namespace docmill::bind
