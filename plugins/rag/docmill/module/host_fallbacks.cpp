/*
 * Lets the C++ fallback logic work on Python objects: each port class answers an abstract
 * interface by reading or changing the caller's dict, the module's attributes or the manager
 * instance. A free function near the end builds a port on its stack, passes it with the log to the
 * matching procedure in the facades and returns what that gives. Host objects cross the logic as
 * opaque references, made by hold_object and opened by held_object. The manager's retry counters
 * and its held context maps share their keys and are changed together, so an edit to one side
 * needs its match on the other.
 */
#include "plugins/rag/docmill/module/host_fallbacks.hpp"

#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/value.hpp"
#include "plugins/rag/docmill/facades/fallback_ladders.hpp"
#include "plugins/rag/docmill/facades/fallback_manager.hpp"
#include "plugins/rag/docmill/facades/processor_facades.hpp"
#include "plugins/rag/docmill/module/host_graph.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"

namespace docmill::bind {

namespace {

struct HeldObject final : facades::HostValue {
    explicit HeldObject(py::object o) : obj(std::move(o)) {}
    ~HeldObject() override {
        // The last reference may go away in code that has released the GIL. The object is emptied
        // inside this scope because the member's own destructor runs after the scope has ended.
        py::gil_scoped_acquire gil;
        obj = py::object();
    }
    py::object obj;
};

const char *level_method(facades::Level level) {
    switch (level) {
        case facades::Level::info:
            return "info";
        case facades::Level::warning:
            return "warning";
        case facades::Level::error:
            return "error";
    }
    // Reached only by a value outside the three enumerators, which then logs as info.
    return "info";
}

}  // namespace

py::object standard_logger() {
    return common::py_util::import_cached("logging").attr("getLogger")("plugins.rag.docmill");
}

void StandardLog::line(facades::Level level, const std::string &text) {
    // The text is the sole argument, so logging applies no % formatting to it: a line such as "50%
    // done" comes out as it stands.
    common::py_util::call_python(
        [&] { standard_logger().attr(level_method(level))(common::py_util::carried_str(text)); });
}

facades::HostRef hold_object(py::object obj) { return std::make_shared<HeldObject>(std::move(obj)); }

py::object held_object(const facades::HostRef &ref) {
    // A null reference and a HostValue of another type both end as None, so callers need no check
    // of their own.
    auto *h = dynamic_cast<const HeldObject *>(ref.get());
    return h ? h->obj : py::none();
}

py::dict outcome_dict(const facades::Outcome &outcome) {
    py::dict out;
    // Keys enter in the outcome's order. If a key occurs twice, the later value replaces the
    // earlier one and keeps its place.
    for (const auto &e : outcome)
        out[py::str(e.key)] = e.is_object ? held_object(e.object) : common::py_value::to_python(e.value);
    return out;
}

void require_exact_dict(py::handle obj, const char *param) {
    common::py_util::check_arg(obj, param, common::py_util::ArgKind::dict);
}

void require_exact_str(py::handle obj, const char *param) {
    common::py_util::check_arg(obj, param, common::py_util::ArgKind::str);
}

void require_exception(py::handle obj, const char *param, bool ordinary) {
    if (ordinary) {
        // Narrower than the other branch: KeyboardInterrupt and SystemExit instances are no
        // Exception and pass only when ordinary is false. An exception class, as opposed to an
        // instance, is refused by the other branch.
        common::py_util::check_arg(obj, param, common::py_util::ArgKind::exception);
    } else if (!PyExceptionInstance_Check(obj.ptr())) {
        common::py_util::raise_arg_type(param, "BaseException", obj);
    }
}

void raise_object(py::handle exc) {
    // The value already is an instance of the type given, so Python raises that object itself,
    // with its attributes, and builds no new one. The error must be set before error_already_set
    // is constructed, because its constructor fetches it.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

void warn_deprecated(const char *text) {
    // A C function has no frame of its own: level 1 is the caller's line.
    if (PyErr_WarnEx(PyExc_DeprecationWarning, text, 1) < 0) throw py::error_already_set();
}

py::object new_class(py::module_ &m, const char *name, const char *doc) {
    py::dict ns;
    ns["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
    // Set explicitly, since type() would otherwise take the module name from the globals of
    // whatever Python frame is running.
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str(name);
    // No bases are given, so the class derives from object alone; methods are attached afterwards
    // through add_method and add_static.
    py::object cls = common::py_util::import_cached("builtins").attr("type")(py::str(name), py::make_tuple(), ns);
    m.attr(name) = cls;
    return cls;
}

py::object graph_document_blocking(py::handle processor, py::handle doc_data) {
    // An empty optional means the processor was not handled natively, and the generic path through
    // its Python method follows.
    if (std::optional<py::object> done = native_graph_process_blocking(processor, doc_data)) return *done;
    py::object pending = processor.attr("process_document")(doc_data);
    py::module_ asyncio = common::py_util::import_cached("asyncio");
    // A host's process_document may be an ordinary function; its answer is then final and no loop
    // is needed.
    if (!common::py_util::import_cached("inspect").attr("isawaitable")(pending).cast<bool>()) return pending;
    // Gives None when no loop runs on this thread, where asyncio.get_running_loop would raise. A
    // running loop rules out run_until_complete on another loop in the same thread.
    if (!asyncio.attr("_get_running_loop")().is_none()) {
        // Never awaited: closed here, so it leaves no warning behind.
        if (py::hasattr(pending, "close")) pending.attr("close")();
        throw facades::LoopRefusal();
    }
    py::object loop = asyncio.attr("new_event_loop")();
    try {
        py::object result = loop.attr("run_until_complete")(pending);
        // Async generators left open by the coroutine are finished while the loop can still run
        // them, so this has to precede close.
        loop.attr("run_until_complete")(loop.attr("shutdown_asyncgens")());
        loop.attr("close")();
        return result;
    } catch (...) {
        // The loop belongs to this call alone, so it is closed on failure too before the original
        // exception goes on.
        loop.attr("close")();
        throw;
    }
}

namespace {

namespace fc = docmill::facades;
using common::py_util::call_python;
using common::py_util::carried_str;
using common::py_util::carried_utf8_of;
using common::py_util::truthy;

// ---- the caller's context map ----------------------------------------------------

py::object context_get(const py::dict &context, const char *key, py::object fallback) {
    // A null return means either a missing key or an error while hashing or comparing, and only
    // PyErr_Occurred tells them apart. A key present with the value None returns None, not the
    // fallback.
    PyObject *v = PyDict_GetItemWithError(context.ptr(), py::str(key).ptr());
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return fallback;
    }
    // The dict lends its reference; taking one of our own keeps the value alive if the entry is
    // replaced later.
    return py::reinterpret_borrow<py::object>(v);
}

struct ContextOps {
    py::dict context;
    bool flag(const char *key) {
        // Judged by Python truth, so 1 or a non-empty str counts as set, and a missing key as not
        // set.
        return call_python([&] { return truthy(context_get(context, key, py::bool_(false))); });
    }
    bool equals_text(const char *key, const char *text) {
        return call_python([&] {
            PyObject *v = PyDict_GetItemWithError(context.ptr(), py::str(key).ptr());
            if (!v) {
                if (PyErr_Occurred()) throw py::error_already_set();
                // A missing key equals no text at all; no default is compared in its place.
                return false;
            }
            int r = PyObject_RichCompareBool(v, py::str(text).ptr(), Py_EQ);
            // The comparison can run a host object's own __eq__; an exception raised there is
            // passed on and not read as unequal.
            if (r < 0) throw py::error_already_set();
            return r == 1;
        });
    }
    void write(const char *key, const common::Value &value) {
        // Goes into the caller's own dict, so the caller sees the change, and so does a later flag
        // or equals_text of the same walk.
        call_python([&] { context[py::str(key)] = common::py_value::to_python(value); });
    }
};

class PyContextPort final : public fc::ContextPort {
  public:
    explicit PyContextPort(py::dict context) : ops_{std::move(context)} {}
    bool flag(const char *key) override { return ops_.flag(key); }
    bool equals_text(const char *key, const char *text) override { return ops_.equals_text(key, text); }
    void write(const char *key, const common::Value &value) override { ops_.write(key, value); }

  private:
    ContextOps ops_;
};

class PyEmbeddingPort final : public fc::EmbeddingPort {
  public:
    explicit PyEmbeddingPort(py::dict context) : ops_{std::move(context)} {}
    bool flag(const char *key) override { return ops_.flag(key); }
    bool equals_text(const char *key, const char *text) override { return ops_.equals_text(key, text); }
    void write(const char *key, const common::Value &value) override { ops_.write(key, value); }

    fc::HostRef model_on_cpu() override {
        return call_python([&] {
            // No settings are passed here, so the loader falls back on its own default for them;
            // basic_model below passes them.
            return model_or_null(core_module().attr("get_embedding_model")(py::arg("force_cpu") = true,
                                                                           py::arg("logger") = standard_logger()));
        });
    }
    fc::HostRef basic_model(const char *model_id) override {
        return call_python([&] {
            // The caller's own settings map takes the basic model in place.
            py::object settings = context_get(ops_.context, "settings", py::dict());
            // Item assignment through the general protocol takes any mutable mapping, not just a
            // dict. When the context has no settings, the fresh dict receives the model name and
            // goes to the loader, but is not stored in the context. A settings value of None
            // raises TypeError here.
            if (PyObject_SetItem(settings.ptr(), py::str("embedding_model").ptr(), py::str(model_id).ptr()) < 0)
                throw py::error_already_set();
            return model_or_null(core_module().attr("get_embedding_model")(
                py::arg("settings") = settings, py::arg("force_cpu") = true, py::arg("logger") = standard_logger()));
        });
    }

  private:
    // None becomes a null reference, so the logic can see that there is no model without calling
    // Python; hold_object(None) would be a non-null one.
    static fc::HostRef model_or_null(py::object model) { return model.is_none() ? nullptr : hold_object(model); }
    ContextOps ops_;
};

class PyImageModelPort final : public fc::ImageModelPort {
  public:
    explicit PyImageModelPort(py::dict context) : ops_{std::move(context)} {}
    bool is_current(const char *model_id) override {
        return call_python([&] {
            py::object current = context_get(ops_.context, "model_name", py::str(""));
            int r = PyObject_RichCompareBool(current.ptr(), py::str(model_id).ptr(), Py_EQ);
            if (r < 0) throw py::error_already_set();
            return r == 1;
        });
    }
    fc::ClipPair load(const char *model_id) override {
        return call_python([&] {
            py::object processor = core_module().attr("CLIPProcessor").attr("from_pretrained")(model_id);
            py::object model = core_module().attr("CLIPModel").attr("from_pretrained")(model_id);
            // The pair takes the model first, although the processor is loaded first. If either
            // load raises, no half-filled pair is returned.
            return fc::ClipPair{hold_object(model), hold_object(processor)};
        });
    }

  private:
    ContextOps ops_;
};

// The module name is read once by read_module_name and kept; module_name_true and module_name_text
// work on that copy and need the read to come first.
class PyImportPort final : public fc::ImportPort {
  public:
    explicit PyImportPort(py::dict context) : ops_{std::move(context)} {}
    ~PyImportPort() override {
        py::gil_scoped_acquire gil;
        name_ = py::object();
    }
    bool flag(const char *key) override { return ops_.flag(key); }
    bool equals_text(const char *key, const char *text) override { return ops_.equals_text(key, text); }
    void write(const char *key, const common::Value &value) override { ops_.write(key, value); }
    void read_module_name() override {
        call_python([&] { name_ = context_get(ops_.context, "module_name", py::str("")); });
    }
    bool module_name_true() override {
        return call_python([&] { return truthy(name_); });
    }
    std::string module_name_text() override {
        // A name that is no str is shown through its str() form.
        return call_python([&] { return carried_utf8_of(py::str(name_)); });
    }

  private:
    ContextOps ops_;
    py::object name_;
};

// Holds the pieces of one fallback run between steps. The order matters: take_doc_data must
// precede both choose_ methods, which read doc_, and process needs the processor, path and user
// already set.
class PyGraphFallbackPort final : public fc::GraphFallbackPort {
  public:
    explicit PyGraphFallbackPort(py::dict context) : context_(std::move(context)) {}
    ~PyGraphFallbackPort() override {
        py::gil_scoped_acquire gil;
        // One chained assignment empties all four while the GIL is held; on an early exit some of
        // them may still be unset, which does no harm.
        doc_ = processor_ = file_path_ = user_ = py::object();
    }
    void take_doc_data() override {
        call_python([&] { doc_ = context_get(context_, "doc_data", py::dict()); });
    }
    void create_processor() override {
        call_python([&] { processor_ = core_module().attr("ProcessorFactory").attr("create_standard_processor")(); });
    }
    bool choose_file_path() override {
        return call_python([&] {
            file_path_ = doc_.attr("get")("file_path");
            // The document's own path wins, and a missing or falsy one falls back to the context:
            // an empty doc_data with a context file_path of "a.pdf" chooses "a.pdf" and returns
            // true. With neither, the result is false.
            if (!truthy(file_path_)) file_path_ = context_get(context_, "file_path", py::str(""));
            return truthy(file_path_);
        });
    }
    void choose_user() override {
        call_python([&] {
            user_ = doc_.attr("get")("user_id");
            // The test is for truth, so a user_id of 0 in the document also gives way to the
            // context's. With no id in either place, None is passed on as the user.
            if (!truthy(user_)) user_ = context_get(context_, "user_id", py::none());
        });
    }
    fc::HostRef process() override {
        return call_python(
            [&] { return hold_object(processor_.attr("process_standard_document")(file_path_, user_)); });
    }

  private:
    py::dict context_;
    py::object doc_, processor_, file_path_, user_;
};

// Reads and writes the manager through its Python attributes, so values set on the instance and
// overrides in a subclass take part.
class PyManagerPort final : public fc::ManagerPort {
  public:
    PyManagerPort(py::object self, py::object error_type, py::dict context)
        : self_(std::move(self)), error_type_(std::move(error_type)), context_(std::move(context)) {}

    int64_t max_retries() override {
        return call_python([&] { return common::py_util::require_int(self_.attr("max_retries"), "max_retries"); });
    }
    std::optional<int64_t> counter(const std::string &key) override {
        return call_python([&]() -> std::optional<int64_t> {
            // A key that is missing and a key stored as None both count as no counter.
            py::object v = self_.attr("retry_counts").attr("get")(carried_str(key));
            if (v.is_none()) {
                // Dropped by other hands: the map need not be kept any longer.
                held_contexts(self_).attr("pop")(carried_str(key), py::none());
                return std::nullopt;
            }
            return v.cast<int64_t>();
        });
    }
    void set_counter(const std::string &key, int64_t value) override {
        call_python([&] {
            py::str k = carried_str(key);
            self_.attr("retry_counts")[k] = py::int_(value);
            // The context is stored under the counter's own key, which keeps the dict alive and
            // its address taken for as long as the counter exists.
            held_contexts(self_)[k] = context_;
        });
    }
    void remove_counter(const std::string &key) override {
        call_python([&] {
            py::str k = carried_str(key);
            self_.attr("retry_counts").attr("pop")(k, py::none());
            // Both maps lose the key together; the None default makes removing an absent key
            // harmless.
            held_contexts(self_).attr("pop")(k, py::none());
        });
    }
    fc::Attempt attempt(const fc::HostRef &error) override {
        return call_python([&] {
            // Looked up by the exact error type given; no parent type is tried. A falsy handler
            // counts as none.
            py::object handler = self_.attr("strategies").attr("get")(error_type_);
            if (handler.is_none() || !truthy(handler)) return fc::Attempt{fc::Attempt::Kind::no_handler, nullptr};
            try {
                // Any normal return counts as returned, a None answer included, and it is held as
                // it came.
                return fc::Attempt{fc::Attempt::Kind::returned, hold_object(handler(held_object(error), context_))};
            } catch (py::error_already_set &e) {
                // Interrupts and exit requests are no handler failures.
                if (!e.matches(PyExc_Exception)) throw;
                // The exception instance itself is kept, so that retry can pass it on as the next
                // error and text_of can print it.
                return fc::Attempt{fc::Attempt::Kind::failed, hold_object(e.value())};
            }
        });
    }
    fc::HostRef retry(const fc::HostRef &failure) override {
        // Goes through the instance's handle_error, so an override sees each retry. The type and
        // context dict are the same objects as before, so identity_key gives the same key and the
        // count carries on.
        return call_python(
            [&] { return hold_object(self_.attr("handle_error")(error_type_, held_object(failure), context_)); });
    }
    std::string text_of(const fc::HostRef &error) override {
        return call_python([&] { return carried_utf8_of(py::str(held_object(error))); });
    }

  private:
    py::object self_;
    py::object error_type_;
    py::dict context_;
};

}  // namespace

// The manager's references to the context maps that hold a counter, keyed
// like `retry_counts`: a map stays alive while its counter does, so its
// identity number cannot pass to a new map that would inherit the counter.
constexpr const char *HELD_CONTEXTS = "_retry_contexts";

py::dict held_contexts(py::handle manager) {
    py::object held = py::getattr(manager, HELD_CONTEXTS, py::none());
    // Created on first use, and replaced if the attribute holds anything but a plain dict. The
    // dict returned is the one stored on the manager, so changes made to it last.
    if (!PyDict_CheckExact(held.ptr())) {
        held = py::dict();
        manager.attr(HELD_CONTEXTS) = held;
    }
    return py::reinterpret_borrow<py::dict>(held);
}

std::string identity_key(const std::string &error_type, py::handle context) {
    // The key uses the dict's address, not its contents: two equal dicts have separate counters,
    // and one dict keeps its counter when its entries change.
    return facades::retry_key(error_type, reinterpret_cast<uintptr_t>(context.ptr()));
}

facades::Outcome ladder_fallback(const facades::Ladder &ladder, py::dict context, facades::FallbackLog &log) {
    // Moving the dict passes on the reference, not a copy, so the walk works on the caller's own
    // map.
    PyContextPort port(std::move(context));
    return fc::walk_ladder(ladder, port, log);
}

facades::Outcome embedding_fallback(py::dict context, facades::FallbackLog &log) {
    PyEmbeddingPort port(std::move(context));
    return fc::embedding_fallback(port, log);
}

facades::Outcome image_model_fallback(py::dict context, facades::FallbackLog &log) {
    PyImageModelPort port(std::move(context));
    return fc::image_model_fallback(port, log);
}

facades::Outcome import_fallback(py::dict context, facades::FallbackLog &log) {
    PyImportPort port(std::move(context));
    return fc::import_fallback(port, log);
}

facades::Outcome graphrag_fallback(py::dict context, facades::FallbackLog &log) {
    PyGraphFallbackPort port(std::move(context));
    return fc::graphrag_fallback(port, log);
}

facades::Handled manager_handle_error(py::object self, py::object error_type, py::dict context,
                                      const facades::HostRef &error, facades::FallbackLog &log) {
    const std::string type = carried_utf8_of(error_type);
    // Has to be computed before the port takes its arguments: the moves on the next line leave
    // context empty, and its address would then be null.
    const std::string key = identity_key(type, context);
    PyManagerPort port(std::move(self), std::move(error_type), std::move(context));
    return fc::handle_error(port, log, type, key, error);
}

}  // namespace docmill::bind
