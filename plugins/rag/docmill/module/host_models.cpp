// The model groups' ports over Python: the text-model and image-model ladders
// and the image vectors, with the host's logger, settings, model cache and
// utils.log_to_db as they see them. Every call into Python takes the GIL for
// itself alone (call_python), so a host interrupt crosses the ladders as
// common::Interrupt.
#include "plugins/rag/docmill/module/host_models.hpp"

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/value.hpp"
#include "plugins/rag/docmill/models/clip_ladder.hpp"
#include "plugins/rag/docmill/models/clip_vectors.hpp"
#include "plugins/rag/docmill/models/model_cache.hpp"
#include "plugins/rag/docmill/models/model_ladder.hpp"
#include "plugins/rag/docmill/models/runtime.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/module/semantic_host.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/store/embedding_markers.hpp"
#include "plugins/rag/docmill/store/shared_pool.hpp"

namespace docmill::bind {

namespace {

using common::py_util::call_python;
using common::py_util::truthy;

const Logger &console() { return Logger::instance(); }

// The kind and text of a failure, a host (Python) error by its own type.
struct Failure {
    std::string kind, text;
};

// A host error is rethrown from its carrier so that its real type can be tested. If it is a Python
// error, `kind` becomes the Python type's name, while `text` stays the carrier's own what(). An
// original that is not a Python error falls through to error_kind_name like any other exception.
Failure describe(const std::exception &e) {
    if (auto *h = dynamic_cast<const common::HostErrorOrigin *>(&e); h && h->original) {
        try {
            std::rethrow_exception(h->original);
        } catch (py::error_already_set &pe) {
            return call_python([&] { return Failure{common::py_util::type_name(pe.value()), e.what()}; });
        } catch (...) {
        }
    }
    return {models::error_kind_name(e), e.what()};
}

// utils.log_to_db(**record), looked up anew; any failure comes back as text.
std::optional<std::string> send_to_db(const common::Value &record) {
    // An interrupt is rethrown inside call_python, which carries it out; other Python errors
    // become the returned text, and nullopt means the call succeeded. The record has to be an
    // object, since its keys become keyword names: {"a": 1} calls log_to_db(a=1).
    return call_python([&]() -> std::optional<std::string> {
        try {
            py::object fn = host_module("utils").attr("log_to_db");
            py::dict kwargs;
            for (auto it = record.begin(); it != record.end(); ++it)
                kwargs[py::str(it.key())] = common::py_value::to_python(it.value());
            fn(**kwargs);
            return std::nullopt;
        } catch (py::error_already_set &e) {
            if (common::py_util::is_interrupt(e)) throw;
            return common::py_util::carried_utf8_of(py::str(e.value()));
        }
    });
}

// The host's trace of a host error (traceback.format_exception); ours otherwise.
std::string host_stack_of(const std::exception &e, const std::string &where) {
    if (auto *h = dynamic_cast<const common::HostErrorOrigin *>(&e); h && h->original) {
        try {
            std::rethrow_exception(h->original);
        } catch (py::error_already_set &pe) {
            return call_python([&] {
                py::object fmt = common::py_util::import_cached("traceback").attr("format_exception");
                std::string s;
                // The strings from format_exception already end in newlines, so they are joined
                // without a separator.
                for (py::handle line : fmt(pe.type(), pe.value(), pe.trace()))
                    s += common::py_util::carried_utf8_of(py::str(line));
                return s;
            });
        } catch (...) {
        }
    }
    // Reached for our own errors and for carriers whose original is not a Python error; neither
    // has a Python traceback, so the stack is built from `where` and the described failure.
    const Failure f = describe(e);
    return models::failure_stack(where, f.kind, f.text);
}

// A dict is read through get(), so a missing key comes back as None, which fetch_bundle reports as
// INCOMPLETE. Another kind of object is subscripted, and a missing key raises there.
py::object bundle_entry(py::handle bundle, const char *key) {
    if (py::isinstance<py::dict>(bundle)) return py::reinterpret_borrow<py::dict>(bundle).attr("get")(key);
    return bundle[key];
}

class PythonClipPorts final : public models::ClipLadderPorts {
  public:
    void info(const std::string &t) override { console().info(t); }
    void warning(const std::string &t) override { console().warning(t); }
    void error(const std::string &t) override { console().error(t); }
    std::string label() override { return process_label(); }
    void set_env(const std::string &name, const std::string &value) override { common::env::set(name, value); }
    bool runtime_loadable() override { return models::runtime_seams().runtime_loadable; }
    std::string configured_model() override {
        return call_python([] {
            // The settings are fetched again on each call, so a changed model name is picked up
            // without rebuilding the ports. With a dict, the default covers only a missing key; a
            // stored None goes on to text_of as it is.
            py::object settings = core_module().attr("get_rag_settings")();
            return common::py_util::text_of(settings.attr("get")("image_embedding_model", models::CLIP_DEFAULT_MODEL));
        });
    }
    std::string cache_dir() override {
        return call_python([] { return common::py_util::text_of(core_module().attr("MODEL_CACHE_DIR")); });
    }
    std::string local_model_path(const std::string &id, const std::string &cache) override {
        return call_python(
            [&] { return common::py_util::text_of(core_module().attr("get_local_model_path")(id, cache, true)); });
    }
    void log_to_db(const common::Value &record) override {
        // send_to_db hands a failure back as text; it becomes an exception again here, outside the
        // GIL, so the ladder sees an ordinary C++ error.
        if (auto failure = send_to_db(record)) throw common::RuntimeError(*failure);
    }
    std::string kind_of(const std::exception &e) override { return describe(e).kind; }
};

class PythonVectorPorts final : public models::ClipVectorPorts {
  public:
    models::FetchedBundle fetch_bundle() override {
        return call_python([] {
            models::FetchedBundle b;
            py::object bundle = core_module().attr("get_image_embedding_model")();
            // No bundle leaves `state` at its default, which keeps this case apart from
            // INCOMPLETE, where a bundle exists but lacks one of its halves.
            if (bundle.is_none()) return b;
            py::object model = bundle_entry(bundle, "model"), processor = bundle_entry(bundle, "processor");
            if (model.is_none() || processor.is_none()) {
                b.state = models::FetchedBundle::State::INCOMPLETE;
                return b;
            }
            // cast copies the holder out of the Python object, so the shared_ptr taken from it
            // keeps the CLIP half alive even if the host drops its bundle. An object of another
            // type makes cast throw before READY is set.
            b.pair.model = model.cast<PyClipModel>().m;
            b.pair.processor = processor.cast<PyClipProcessor>().p;
            b.state = models::FetchedBundle::State::READY;
            return b;
        });
    }
    void error(const std::string &t) override { console().error(t); }
    void log_to_db(const common::Value &record) override {
        if (auto failure = send_to_db(record)) throw common::RuntimeError(*failure);
    }
    std::string kind_of(const std::exception &e) override { return describe(e).kind; }
    std::string stack_of(const std::exception &e, const std::string &where) override { return host_stack_of(e, where); }
};

// The ladder's ports over Python: every call takes the GIL for itself alone
// (call_python), so a host interrupt crosses the ladder as common::Interrupt.
class PythonPorts final : public models::LadderPorts {
  public:
    // `slot` is kept as a bare pointer and must outlive this object, as a string literal does.
    // There is no destructor that takes the GIL, so the owner has to hold it when dropping the
    // ports, because logger_ is a Python reference.
    PythonPorts(const char *slot, py::object logger, ModelWrapper wrap)
        : slot_(slot), logger_(std::move(logger)), wrap_(std::move(wrap)) {}

    // Judged by Python truth, so None counts as no logger. say() makes no such check and would
    // raise on None, so this is the question to ask before logging.
    bool has_logger() override {
        return call_python([&] { return truthy(logger_); });
    }
    void info(const std::string &t) override { say("info", t); }
    void warning(const std::string &t) override { say("warning", t); }
    void error(const std::string &t) override { say("error", t); }
    void set_env(const std::string &name, const std::string &value) override { common::env::set(name, value); }
    std::optional<std::string> get_env(const std::string &name) override { return common::env::get(name); }
    models::RuntimeSeams seams() override { return models::runtime_seams(); }
    std::string local_model_path(const std::string &id) override {
        // call_python covers only the read of MODEL_CACHE_DIR and has returned before the native
        // path lookup starts, so the lookup does not run under a GIL taken here.
        return models::get_local_model_path(
            id, call_python([] { return common::py_util::text_of(core_module().attr("MODEL_CACHE_DIR")); }), true);
    }
    void construct_into_slot(const models::ConstructionParams &p) override {
        // The model is built before the GIL is taken, so a long load does not hold up Python
        // threads. If construction throws, the slot is not touched and keeps its former value.
        auto model = models::construct_model(p);
        call_python([&] { core_module().attr(slot_) = wrap_(std::move(model), p.device); });
    }
    void clear_slot() override {
        // The attribute is set to None, not deleted, so later reads of the slot still find it.
        call_python([&] { core_module().attr(slot_) = py::none(); });
    }

  private:
    void say(const char *level, const std::string &text) {
        // The level is the logger's method name: say("info", t) calls logger_.info(t).
        call_python([&] { logger_.attr(level)(py::str(text)); });
    }
    const char *slot_;
    py::object logger_;
    ModelWrapper wrap_;
};

}  // namespace

std::string process_label() {
    return call_python([] { return common::py_util::text_of(core_module().attr("get_process_identifier")()); });
}

std::unique_ptr<models::LadderPorts> make_text_model_ports(const char *slot, py::object logger, ModelWrapper wrap) {
    return std::make_unique<PythonPorts>(slot, std::move(logger), std::move(wrap));
}

std::unique_ptr<models::ClipLadderPorts> make_clip_ladder_ports() { return std::make_unique<PythonClipPorts>(); }

std::unique_ptr<models::ClipVectorPorts> make_clip_vector_ports() { return std::make_unique<PythonVectorPorts>(); }

// ---- embedding models -----------------------------------------------------------

using common::py_value::to_python;
namespace {

class PyModel final : public EmbeddingModel {
  public:
    explicit PyModel(py::object obj) : obj_(std::move(obj)) {}
    // The last shared_ptr may be dropped on a thread without the GIL. The reference is released by
    // hand inside the scope, because obj_'s own destructor runs after `gil` has already been given
    // up.
    ~PyModel() override {
        py::gil_scoped_acquire gil;
        obj_ = py::object();
    }
    Vector embed_query(const std::string &text) override {
        return call_python([&] {
            py::object r = obj_.attr("embed_query")(py::str(text));
            Vector v;
            // None from the host becomes an empty vector, not an error, so callers have to check
            // for emptiness.
            if (r.is_none()) return v;
            // PyList_GET_SIZE does no type check of its own, so this test must come first. Tuples
            // and arrays are refused as well.
            if (!PyList_Check(r.ptr()))
                throw ForeignError("embed_query returned " + type_name(r) + ", not a list of floats");
            v.reserve(static_cast<size_t>(PyList_GET_SIZE(r.ptr())));
            for (auto item : r) {
                double d = PyFloat_AsDouble(item.ptr());
                // -1.0 is both a valid component and PyFloat_AsDouble's error value; only a
                // pending Python error tells them apart. Integers are accepted, so 3 is stored as
                // 3.0.
                if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
                v.push_back(d);
            }
            return v;
        });
    }

  private:
    py::object obj_;
};

}  // namespace

namespace {
// Head of this thread's chain of live scopes, linked through outer_; null when no scope is open.
thread_local ModelUseScope *t_model_use = nullptr;
}  // namespace

// outer_ takes the old head before this scope replaces it. Scopes must therefore end on the thread
// that opened them and in reverse order, or the head would point to a dead scope.
ModelUseScope::ModelUseScope() : outer_(t_model_use) { t_model_use = this; }

ModelUseScope::~ModelUseScope() { t_model_use = outer_; }

// Repeated use of one model still counts as one: identities A, A give A, while A, B give nullopt,
// and so does A together with a foreign model.
std::optional<std::string> ModelUseScope::sole_own_model() const {
    if (foreign_ || identities_.empty()) return std::nullopt;
    for (const auto &id : identities_)
        if (id != identities_.front()) return std::nullopt;
    return identities_.front();
}

// Without an open scope the note is dropped. Only the innermost scope records it, and nothing is
// passed to the outer one when the inner scope ends.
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
        // force_cpu is passed only when true, so a replacement getter that takes just two
        // arguments still works on the normal path.
        py::object model = force_cpu ? getter(settings, logger, py::arg("force_cpu") = true) : getter(settings, logger);
        if (model.is_none()) return nullptr;
        std::optional<NativeModel> native = native_model_of(model);
        // Noted only for a model that was really handed out, as the None case has already
        // returned. It must also precede the move below, which empties `model`.
        ModelUseScope::note(native ? std::optional<std::string>(native->model->identity()) : std::nullopt);
        return std::make_shared<PyModel>(std::move(model));
    });
}

// Unlike PyModelSource::get, this wraps the object without noting it in any ModelUseScope.
std::shared_ptr<EmbeddingModel> host_embedding_model(py::object model) {
    return std::make_shared<PyModel>(std::move(model));
}

size_t PyCache::size() const { return py::len(obj); }

std::vector<py::object> PyCache::keys() const {
    std::vector<py::object> out;
    // The keys are copied into a list first, so the caller can erase entries while walking the
    // result without disturbing a live iterator.
    for (auto k : py::list(obj.attr("keys")())) out.push_back(py::reinterpret_borrow<py::object>(k));
    return out;
}

void PyCache::erase(const py::object &key) const {
    // A key that is no longer present makes the deletion fail, and the pending Python error is
    // thrown on.
    if (PyObject_DelItem(obj.ptr(), key.ptr()) < 0) throw py::error_already_set();
}

std::vector<std::optional<std::vector<float>>> marked_store_vectors(const std::string &identity,
                                                                    const std::vector<std::string_view> &texts) {
    // Declared outside the try so that the connection can be returned after a failed query too.
    // `out` starts with one nullopt per text, which is already the right answer when the pool
    // gives no connection.
    store::ConnPtr conn;
    std::vector<std::optional<std::vector<float>>> out(texts.size());
    try {
        conn = store::get_pool_connection();
        if (conn) out = store::marked_embeddings(*conn, identity, texts);
    } catch (const std::exception &e) {
        logger().debug(std::string("저장된 임베딩 조회 실패: ") + e.what());
        // Restores one empty entry per text, so callers can index the result by text position even
        // after a failure.
        out.assign(texts.size(), std::nullopt);
    }
    if (conn) store::return_pool_connection(conn);
    return out;
}

}  // namespace docmill::bind
