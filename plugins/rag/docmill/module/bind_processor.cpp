// The Python face of DocumentProcessor: the singleton, its state as
// attributes, and the core methods (converter, connections, file ids, job
// progress, query helpers, embeddings). Other groups add their methods from
// their own binding files (see bind_processor.hpp).
#include "plugins/rag/docmill/module/bind_processor.hpp"

#include "common/errors.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/interop.hpp"
#include "common/py/pybind.hpp"
#include "common/py/singleton.hpp"
#include "common/py/value.hpp"
#include "plugins/rag/docmill/module/host_ingest.hpp"
#include "plugins/rag/docmill/module/host_models.hpp"
#include "plugins/rag/docmill/module/host_office.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/module/host_questions.hpp"
#include "plugins/rag/docmill/module/registry.hpp"
#include "plugins/rag/docmill/processor/embedding.hpp"
#include "plugins/rag/docmill/processor/file_id.hpp"
#include "plugins/rag/docmill/processor/progress.hpp"
#include "plugins/rag/docmill/processor/query_cache.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/settings/rag_settings.hpp"

namespace docmill::bind {

namespace {

using common::Value;
using common::py_value::to_python;
using common::py_value::to_value;

// Set once at registration; the class lives as long as the process.
py::handle g_class;
// Held through a raw pointer that is not deleted here, so no static destructor drops a Python
// reference after the interpreter has shut down.
py::object *g_base_new = nullptr;  // the singleton's __new__: wrapper without initialisation

using common::py_util::raise_arg_type;
using common::py_util::read_str;
using common::py_util::require_optional_dict;
using common::py_util::require_optional_str;
using common::py_util::require_str;
using common::py_util::text_of;
using common::py_util::truthy;
using common::py_util::utf8_of;
using common::py_util::without_gil;

// Treats a missing attribute like one set to None, so callers need a single test for "not there
// yet".
py::object attr_or_none(py::handle obj, const char *name) { return py::getattr(obj, name, py::none()); }

// The shared pointer keeps the processor alive through work done without the GIL, even if Python
// drops its wrapper meanwhile.
std::shared_ptr<DocumentProcessor> core_of(py::handle self) { return self.cast<std::shared_ptr<DocumentProcessor>>(); }

// Raises a real AttributeError in Python's own wording, so hasattr() and getattr() with a default
// behave as they do for a plain object whose field is not set yet.
[[noreturn]] void no_attribute(const char *name) {
    throw py::attribute_error("'DocumentProcessor' object has no attribute '" + std::string(name) + "'");
}

// Callers must hold the returned pointer while they read from it: a concurrent settings write can
// swap in another snapshot, and this reference keeps the old one alive.
std::shared_ptr<const ProcessorSnapshot> snapshot_or_raise(const DocumentProcessor &p, const char *name) {
    auto snap = p.snapshot();
    if (!snap) no_attribute(name);
    return snap;
}

// ---- the singleton --------------------------------------------------------

// A construction request: the one object, initialised unless an earlier
// request completed that. Racing first callers wait on the processor's own
// lock with the GIL released, so only one of them builds the settings.
py::object construction_request() {
    // Calls the saved __new__, not the class. Calling the class would enter the replacement
    // __new__ and come straight back to this function.
    py::object self = (*g_base_new)(g_class);
    auto p = core_of(self);
    if (p->initialized()) return self;
    self.attr("libreoffice_manager") = py::none();
    bool ran = without_gil([&] { return p->initialise(); });
    // Only the caller whose initialise() did the work resets the model. A caller that merely
    // waited must not wipe a model set since then.
    if (ran) self.attr("image_embedding_model") = py::none();
    return self;
}

// ---- office converter ------------------------------------------------------

py::object get_libreoffice_manager(py::object self, py::object force_init_obj) {
    // An existing manager is returned at once, so force_init matters only while the attribute is
    // missing or None.
    py::object existing = attr_or_none(self, "libreoffice_manager");
    if (!existing.is_none()) return existing;
    const bool force_init = truthy(force_init_obj);
    // The slot is built with the GIL held and gives the GIL-free code its way to the attribute.
    // The result is then read back from the attribute, so the caller gets None if no manager was
    // stored.
    PyConverterSlot slot(self);
    without_gil([&] { ensure_office_converter(slot, force_init); });
    return attr_or_none(self, "libreoffice_manager");
}

// ---- job progress ----------------------------------------------------------

void publish_progress_update_py(py::object self, py::object job_id, py::object filename, py::object status,
                                py::object progress, py::object message, py::object user_id) {
    ProgressUpdate u;
    // Arguments are checked in order and the first bad one raises before anything is published.
    // The job id and user id may be None; the three texts may not.
    u.job_id = require_optional_str(job_id, "job_id");
    u.filename = require_str(filename, "filename");
    u.status = require_str(status, "status");
    // In Python bool is a subclass of int, so PyLong_Check alone would accept True. Thus 40 and
    // 40.5 pass, while True and "40" raise.
    if (PyBool_Check(progress.ptr()) || !(PyLong_Check(progress.ptr()) || PyFloat_Check(progress.ptr())))
        raise_arg_type("progress", "int or float", progress);
    u.progress = to_value(progress);
    u.message = require_str(message, "message");
    u.user_id = require_optional_str(user_id, "user_id");
    // Fetched under the GIL and held in a local, so the raw pointer passed below stays valid for
    // the whole GIL-free call.
    auto redis = redis_of(self);
    without_gil([&] { publish_progress_update(redis.get(), u); });
}

py::object get_job_id_for_file_py(py::object self, py::object filename, py::object user_id) {
    std::string f = require_str(filename, "filename");
    std::string u = require_str(user_id, "user_id");
    auto redis = redis_of(self);
    std::optional<std::string> id = without_gil([&] { return get_job_id_for_file(redis.get(), f, u); });
    // No job found is an ordinary result and gives None, not an exception.
    if (!id) return py::none();
    return py::str(*id);
}

// ---- caches ----------------------------------------------------------------

void manage_cache_size_py(py::object self) {
    const std::pair<const char *, const char *> caches[] = {
        {"query_embedding_cache", "[DEBUG] 쿼리 캐시 정리 완료 - 현재 크기: "},
        {"doc_embedding_cache", "[DEBUG] 문서 캐시 정리 완료 - 현재 크기: "},
    };
    // Both caches are tried against the same max_cache_size, each by its own size, and a line is
    // logged only for a cache that was trimmed.
    for (const auto &[name, line] : caches) {
        PyCache cache{self.attr(name)};
        // The limit is read from the attribute whenever the callback runs, so a changed value
        // takes effect without a restart. The comparison is Python's own, so an int or a float
        // limit works: size 1001 against 1000 answers true, 1000 against 1000 answers false. A
        // limit that cannot be compared with an int raises.
        bool trimmed = trim_cache(cache, [&](size_t n) {
            py::object limit = self.attr("max_cache_size");
            int r = PyObject_RichCompareBool(py::int_(n).ptr(), limit.ptr(), Py_GT);
            if (r < 0) throw py::error_already_set();
            return r == 1;
        });
        if (trimmed) logger().info(line + std::to_string(cache.size()));
    }
}

// ---- embeddings --------------------------------------------------------------

py::object create_embedding_py(py::object self, py::object text) {
    std::string t = require_str(text, "text");
    // The snapshot is taken once, so a settings change during the call does not alter which
    // snapshot was handed to the source.
    PyModelSource source(core_of(self)->snapshot());
    Vector v = without_gil([&] { return create_embedding(source, t); });
    // The list is created at full length and each slot filled in order, after the GIL is held
    // again. An empty vector gives an empty list.
    py::list out(v.size());
    for (size_t i = 0; i < v.size(); ++i) out[i] = py::float_(v[i]);
    return out;
}

// The settings as the enhanced embedding sees them: the two keys it reads as
// values, every other key present (its value is never read).
std::optional<Value> enhanced_settings(const std::optional<py::dict> &settings) {
    // None and an empty dict mean the same: no settings. A dict with only unrelated keys still
    // counts as settings, with those keys set to null.
    if (!settings || settings->empty()) return std::nullopt;
    Value out = Value::object();
    for (auto item : *settings) {
        std::string key = text_of(item.first);
        if (key != "use_enhanced_embedding" && key != "enhanced_embedding_strategy") {
            // Null keeps the key without converting its value, so an object that has no plain form
            // cannot make the call fail. For example, {"use_enhanced_embedding": True, "other":
            // obj} becomes true and null.
            out[key] = nullptr;
            continue;
        }
        // Only common::Error leads to the fallback; a Python exception raised during the
        // conversion goes on to the caller.
        try {
            out[key] = to_value(item.second);
        } catch (const common::Error &) {
            // Not a plain value: only its truth value (for the switch) or its
            // text (a strategy that matches neither) can matter.
            if (key == "use_enhanced_embedding")
                out[key] = truthy(item.second);
            else
                out[key] = text_of(item.second);
        }
    }
    return out;
}

py::object create_enhanced_embedding_py(py::object self, py::object text, py::object metadata, py::object settings) {
    std::string t = require_str(text, "text");
    // Only the type is checked: a value that is neither None nor a dict raises.
    require_optional_dict(metadata, "metadata");  // accepted and without effect
    std::optional<Value> s = enhanced_settings(require_optional_dict(settings, "settings"));
    PyModelSource source(core_of(self)->snapshot());
    EnhancedEmbeddingDeps deps;
    // A plain pointer to a local: source is declared before deps and outlives the call that uses
    // it. The question generator is passed as a function, so whether to make one is left to the
    // embedding code.
    deps.models = &source;
    deps.make_generator = &make_question_generator;
    Value r = without_gil([&] { return create_enhanced_embedding(deps, t, s); });
    return to_python(r);
}

// ---- hwp_stats as a live mapping --------------------------------------------

struct HwpStatsView {
    // Shared ownership: a view kept in a Python variable keeps the processor, and so the counters,
    // alive.
    std::shared_ptr<DocumentProcessor> p;
    // Gives the live counter itself, not a copy. The set of names is fixed, so an unknown key
    // raises KeyError on writing as well as on reading, and assignment cannot add a counter.
    std::atomic<int64_t> &at(const std::string &key) const {
        auto *c = p->hwp_stats().find(key);
        if (!c) throw py::key_error(key);
        return *c;
    }
    // A detached copy: later counter changes do not show in it, and edits to it do not reach the
    // processor.
    py::dict to_dict() const { return to_python(p->hwp_stats().to_value()); }
};

void register_hwp_stats_view(py::module_ &m) {
    py::class_<HwpStatsView> view(m, "_HwpStatsView");
    view.def("__getitem__",
             [](const HwpStatsView &v, py::object k) { return v.at(common::py_util::read_str(k, "key")).load(); });
    // The int64_t parameter makes pybind11 reject a value it cannot convert, such as a str, with a
    // TypeError before the counter is touched.
    view.def("__setitem__", [](const HwpStatsView &v, py::object k, int64_t n) {
        v.at(common::py_util::read_str(k, "key")).store(n);
    });
    view.def("__len__", [](const HwpStatsView &) { return HwpStats::names().size(); });
    // Iterates over a fresh list of the names, so counter updates made during a loop do not
    // disturb it.
    view.def("__iter__", [](const HwpStatsView &v) { return py::iter(py::list(py::cast(HwpStats::names()))); });
    // A key that is not a str is simply not contained. The type test comes first so that such a
    // key is answered with False and never read as text.
    view.def("__contains__", [](const HwpStatsView &v, py::object k) {
        return PyUnicode_Check(k.ptr()) && v.p->hwp_stats().find(common::py_util::carried_utf8_of(k)) != nullptr;
    });
    // keys, values and items come from a dict copied at the time of the call, so unlike indexing
    // they do not follow later changes.
    view.def("keys", [](const HwpStatsView &v) { return v.to_dict().attr("keys")(); });
    view.def("values", [](const HwpStatsView &v) { return v.to_dict().attr("values")(); });
    view.def("items", [](const HwpStatsView &v) { return v.to_dict().attr("items")(); });
    // Going through the dict copy gives the usual get() behaviour: an unknown name returns the
    // default where indexing would raise KeyError.
    view.def(
        "get", [](const HwpStatsView &v, py::object k, py::object dflt) { return v.to_dict().attr("get")(k, dflt); },
        py::arg("key"), py::arg("default") = py::none());
    view.def("copy", &HwpStatsView::to_dict);
    // Another view is first copied to a dict, so two views, or a view and a plain dict, are equal
    // when their names and counts match.
    view.def("__eq__", [](const HwpStatsView &v, py::object other) {
        if (py::isinstance<HwpStatsView>(other)) other = other.cast<const HwpStatsView &>().to_dict();
        return v.to_dict().equal(other);
    });
    view.def("__repr__", [](const HwpStatsView &v) { return py::repr(v.to_dict()); });
    // Makes isinstance(view, MutableMapping) true. Registration adds no methods, so mapping
    // methods not defined above, such as pop or update, are not available on the view.
    common::py_util::import_cached("collections.abc").attr("MutableMapping").attr("register")(view);
}

// ---- registration ------------------------------------------------------------

void register_processor(py::module_ &m) {
    register_hwp_stats_view(m);

    // Dynamic attributes are required: libreoffice_manager, image_embedding_model and model are
    // assigned on the instance without being declared as properties here.
    ProcessorClass cls(m, "DocumentProcessor", py::dynamic_attr());
    g_class = cls;
    cls.def(py::init(&DocumentProcessor::allocate));
    common::py_util::make_singleton(cls, &DocumentProcessor::allocate);
    // Must be saved before the assignment below replaces __new__; otherwise construction_request()
    // would call itself without end.
    g_base_new = new py::object(cls.attr("__new__"));  // kept for the process
    cls.attr("__new__") = py::staticmethod(py::cpp_function(
        [](py::handle, py::args args, py::kwargs kwargs) -> py::object {
            // The class takes no arguments, so any that are passed raise instead of being silently
            // ignored.
            if (args.size() || kwargs.size()) throw py::type_error("DocumentProcessor() takes no arguments");
            return construction_request();
        },
        py::name("__new__")));
    // When the object already exists this only wraps it and does not start or wait for
    // initialisation. Otherwise it takes the same path as DocumentProcessor().
    cls.def_static("get_instance", []() -> py::object {
        if (DocumentProcessor::instance()) return (*g_base_new)(g_class);
        return construction_request();
    });

    cls.def_property_readonly("_initializing", [](const DocumentProcessor &p) { return p.initializing(); });
    // Static, so it can be read on the class before any object exists; it is then False, and the
    // call does not create the object.
    cls.def_property_readonly_static("_initialized", [](py::object) {
        auto p = DocumentProcessor::instance();
        return p && p->initialized();
    });

    // Settings-fed fields and image limits: each write swaps in a new snapshot.
    for (const auto &f : snapshot_fields()) {
        // Member and name are copied into locals because the lambdas outlive the loop. The name is
        // still only a pointer, so its text must live as long as the class.
        auto member = f.member;
        const char *name = f.name;
        cls.def_property(
            name,
            [member, name](const DocumentProcessor &p) { return to_python(snapshot_or_raise(p, name).get()->*member); },
            [member, name](DocumentProcessor &p, py::object v) {
                if (!p.set_field(member, to_value(v))) no_attribute(name);
            });
    }
    // Follows the same rule as the fields above: until there is a snapshot, both reading and
    // writing raise AttributeError.
    cls.def_property(
        "settings", [](const DocumentProcessor &p) { return to_python(snapshot_or_raise(p, "settings")->settings); },
        [](DocumentProcessor &p, py::object v) {
            if (!p.set_field(&ProcessorSnapshot::settings, to_value(v))) no_attribute("settings");
        });
    // Read from the processor itself, not from the snapshot. Only reading can raise for a missing
    // value; writing needs no earlier one.
    cls.def_property(
        "weights",
        [](const DocumentProcessor &p) {
            auto w = p.weights();
            if (!w) no_attribute("weights");
            return to_python(*w);
        },
        [](DocumentProcessor &p, py::object v) { p.set_weights(to_value(v)); });
    cls.def_property(
        "hwp_stats",
        [](py::object self) {
            auto p = core_of(self);
            // The counters appear only once a snapshot exists, like the settings-fed fields,
            // although they are stored outside it.
            if (!p->snapshot()) no_attribute("hwp_stats");
            return HwpStatsView{p};
        },
        [](py::object self, py::object v) {
            auto p = core_of(self);
            py::dict d = require_optional_dict(v, "hwp_stats").value_or(py::dict());
            // Assignment copies numbers into the existing counters, so views handed out earlier
            // stay live. Known names missing from the dict become 0 and unknown names are ignored:
            // a dict with one known name set to 3 stores 3 there and 0 in the rest, and None
            // clears them all.
            for (const auto &name : HwpStats::names())
                p->hwp_stats().find(name)->store(d.contains(name) ? d[py::str(name)].cast<int64_t>() : 0);
        });

    cls.def("reload_settings", [](py::object self) {
        auto p = core_of(self);
        // Runs without the GIL so other Python threads can go on. The snapshot is fetched
        // afterwards, so the model and the log line below use the reloaded settings.
        without_gil([&] { p->reload_settings(); });
        auto snap = p->snapshot();
        // A model already in place is kept, even if the settings changed; only a missing or None
        // model is built again.
        if (attr_or_none(self, "model").is_none()) {
            logger().info("[동적 설정 재로드] 임베딩 모델 재초기화");
            self.attr("model") = core_module().attr("get_embedding_model")(to_python(snap->settings), module_logger());
        }
        logger().info("[동적 설정 재로드] process_text_only = " + common::py_str(snap->process_text_only));
    });

    cls.def("get_libreoffice_manager", &get_libreoffice_manager, py::arg("force_init") = false);
    // The pool functions are looked up on the core module at each call, so replacing them there
    // takes effect here. A connection taken this way is given back through return_db_connection.
    cls.def("get_db_connection", [](py::object) { return core_module().attr("get_pool_connection")(); });
    cls.def(
        "return_db_connection", [](py::object, py::object conn) { core_module().attr("return_pool_connection")(conn); },
        py::arg("conn"));
    // Uses nothing from the processor: the id is computed from the path argument alone, which must
    // be a str.
    cls.def(
        "_generate_file_id",
        [](py::object, py::object file_path) { return generate_file_id(read_str(file_path, "file_path")); },
        py::arg("file_path"));

    cls.def("_publish_progress_update", &publish_progress_update_py, py::arg("job_id"), py::arg("filename"),
            py::arg("status"), py::arg("progress"), py::arg("message"), py::arg("user_id") = py::none());
    cls.def("_get_job_id_for_file", &get_job_id_for_file_py, py::arg("filename"), py::arg("user_id"));

    cls.def(
        "_normalize_query_for_cache",
        [](py::object, py::object query) { return normalize_query_for_cache(read_str(query, "query")); },
        py::arg("query"));
    cls.def(
        "_calculate_question_similarity",
        [](py::object, py::object query, py::object question) {
            std::string q = read_str(query, "query");
            std::string k = read_str(question, "question");
            // Both texts are already C++ strings, so the comparison can run while other Python
            // threads work.
            return without_gil([&] { return calculate_question_similarity(q, k); });
        },
        py::arg("query"), py::arg("question"));
    cls.def("_manage_cache_size", &manage_cache_size_py);

    // The embedding methods are registered with their text checks inside the functions, so a text
    // that is not a str raises before any model is asked for.
    cls.def("_create_embedding", &create_embedding_py, py::arg("text"));
    cls.def("_create_enhanced_embedding", &create_enhanced_embedding_py, py::arg("text"),
            py::arg("metadata") = py::none(), py::arg("settings") = py::none());
}

}  // namespace

DOCMILL_BINDING(100, register_processor);

}  // namespace docmill::bind
