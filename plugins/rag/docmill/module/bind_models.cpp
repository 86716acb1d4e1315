// Bindings of the embedding models: the runtime's model class, the local model
// cache lookup, the text-embedding and semantic-chunking model getters with
// their module slots and locks, and the model cache folders.
#include <atomic>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/model_lock.hpp"
#include "common/py/pybind.hpp"
#include "plugins/rag/docmill/models/blas.hpp"
#include "plugins/rag/docmill/models/model_cache.hpp"
#include "plugins/rag/docmill/models/model_ladder.hpp"
#include "plugins/rag/docmill/models/parallel.hpp"
#include "plugins/rag/docmill/models/runtime.hpp"
#include "plugins/rag/docmill/module/host_models.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/module/registry.hpp"
#include "plugins/rag/docmill/module/semantic_host.hpp"

namespace docmill::bind {

namespace {

using common::py_util::call_python;
using common::py_util::ModelLock;
using common::py_util::truthy;
using common::py_util::without_gil;
using models::ModelFamily;
using models::SentenceEmbedder;

// The module object; it lives as long as the interpreter.
py::handle g_models_module;

// MODEL_CACHE_DIR as the module holds it at the moment of the call.
std::string model_cache_dir() { return common::py_util::text_of(g_models_module.attr("MODEL_CACHE_DIR")); }

std::string model_text_arg(py::handle obj, const char *what) { return common::py_util::read_str(obj, what); }

// Allocates the list at its final size and fills it slot by slot. PyList_SET_ITEM takes over the
// reference to each new float and checks no bounds, so the list needs exactly v.size() slots and
// every one must be filled before Python code sees it. Call it with the GIL held.
py::list float_list(const std::vector<float> &v) {
    py::list out(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        PyObject *f = PyFloat_FromDouble(static_cast<double>(v[i]));
        // A null result comes with the Python error already set; throwing here carries that error
        // to the caller, and unwinding frees the partly filled list.
        if (!f) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), f);
    }
    return out;
}

// --- the model object ------------------------------------------------------

// What the runtime's construction returns. The loaded model is immutable, so
// one object serves every thread; each call picks its own thread count.
class SentenceEmbeddingModel {
  public:
    // The thread count starts at the number of available cores and stays there until set_threads
    // changes it.
    SentenceEmbeddingModel(std::shared_ptr<const SentenceEmbedder> model, std::string device)
        : model_(std::move(model)), device_(std::move(device)), threads_(models::available_cores()) {}

    const SentenceEmbedder &model() const { return *model_; }
    const std::shared_ptr<const SentenceEmbedder> &shared_model() const { return model_; }
    const std::string &device() const { return device_; }
    int threads() const { return threads_.load(); }
    // checked() throws before the store, so a refused count leaves the earlier one in force.
    void set_threads(int n) { threads_.store(checked(n)); }
    // None takes the object's current count; an explicit number counts for this one call and is
    // not stored. With threads_ at 8, a call with num_threads=2 runs on 2 and the next call
    // without it runs on 8 again.
    int threads_for(const py::object &n) const { return n.is_none() ? threads() : checked(n.cast<int>()); }

    // The GIL is released for the whole computation, so texts and the thread count must already be
    // C++ values. Callers resolve the count through threads_for first, while they still hold the
    // GIL.
    std::vector<std::vector<float>> embed(const std::vector<std::string> &texts, int threads) const {
        return without_gil([&] { return model_->embed(texts, threads); });
    }

  private:
    static int checked(int n) {
        if (n < 1) throw common::ValueError("num_threads must be at least 1");
        return n;
    }
    // Shared ownership lets native_model_of hand the same loaded model to C++ code, which can go
    // on using it after the Python object is gone.
    std::shared_ptr<const SentenceEmbedder> model_;
    std::string device_;
    std::atomic<int> threads_;
};

// Loads the model with the GIL released, so params may carry only C++ values. The Python-facing
// wrapper is built afterwards and remembers the requested device as text.
std::shared_ptr<SentenceEmbeddingModel> construct(const models::ConstructionParams &params) {
    std::shared_ptr<const SentenceEmbedder> m = without_gil([&] { return models::construct_model(params); });
    return std::make_shared<SentenceEmbeddingModel>(std::move(m), params.device);
}

void register_model_class(py::module_ &m) {
    py::class_<SentenceEmbeddingModel, std::shared_ptr<SentenceEmbeddingModel>> cls(m, "SentenceEmbeddingModel");
    cls.def(py::init([](py::handle model_name, py::object device, bool local_files_only, bool normalize_embeddings,
                        py::object cache_folder, py::object num_threads) {
                models::ConstructionParams p;
                p.source = model_text_arg(model_name, "model_name");
                p.device = common::py_util::read_str(device, "device");
                p.local_files_only = local_files_only;
                p.normalize = normalize_embeddings;
                // An explicit cache_folder wins; None falls back to the module's attribute, so
                // assigning a new MODEL_CACHE_DIR affects later constructions but no model already
                // loaded.
                p.cache_folder =
                    cache_folder.is_none() ? model_cache_dir() : model_text_arg(cache_folder, "cache_folder");
                auto model = construct(p);
                // Applied once the model is loaded; a count below 1 raises ValueError here and no
                // object reaches Python.
                if (!num_threads.is_none()) model->set_threads(num_threads.cast<int>());
                return model;
            }),
            py::arg("model_name"), py::arg("device") = "cpu", py::arg("local_files_only") = false,
            py::arg("normalize_embeddings") = true, py::arg("cache_folder") = py::none(),
            py::arg("num_threads") = py::none());
    cls.def(
        "embed_query",
        [](const SentenceEmbeddingModel &self, py::handle text, py::object num_threads) {
            // A query is embedded as a batch of one, and at(0) throws instead of reading past the
            // end if no vector comes back.
            std::vector<std::string> texts{model_text_arg(text, "text")};
            return float_list(self.embed(texts, self.threads_for(num_threads)).at(0));
        },
        py::arg("text"), py::kw_only(), py::arg("num_threads") = py::none());
    cls.def(
        "embed_documents",
        [](const SentenceEmbeddingModel &self, py::handle texts, py::object num_threads) {
            // A str is itself iterable, so without this check "abc" would be embedded as three
            // one-letter texts.
            if (PyUnicode_Check(texts.ptr())) throw common::TypeError("texts must be a list of str, not str");
            std::vector<std::string> items;
            // items.size() is still the index of the current text when the label is built, so a
            // bad third entry is reported as texts[2]. Any iterable is accepted, and all texts are
            // copied out before the GIL is released.
            for (py::handle t : py::iter(texts))
                items.push_back(model_text_arg(t, ("texts[" + std::to_string(items.size()) + "]").c_str()));
            auto vectors = self.embed(items, self.threads_for(num_threads));
            py::list result(vectors.size());
            // release() gives up ownership of each inner list because PyList_SET_ITEM takes it
            // over; without it the list would be freed twice.
            for (size_t k = 0; k < vectors.size(); ++k)
                PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(k), float_list(vectors[k]).release().ptr());
            return result;
        },
        py::arg("texts"), py::kw_only(), py::arg("num_threads") = py::none());
    cls.def_property_readonly("model_path", [](const SentenceEmbeddingModel &s) { return s.model().folder(); });
    cls.def_property_readonly("device", [](const SentenceEmbeddingModel &s) { return s.device(); });
    cls.def_property_readonly("dimension", [](const SentenceEmbeddingModel &s) { return s.model().dimension(); });
    cls.def_property_readonly("max_seq_length",
                              [](const SentenceEmbeddingModel &s) { return s.model().max_seq_length(); });
    // Assigning num_threads goes through set_threads, so a value below 1 raises ValueError. The
    // new count applies to later calls that pass no count of their own.
    cls.def_property("num_threads", &SentenceEmbeddingModel::threads, &SentenceEmbeddingModel::set_threads);
    cls.def("__repr__", [](const SentenceEmbeddingModel &s) {
        return "<SentenceEmbeddingModel " + s.model().folder() + " (device: " + s.device() + ")>";
    });
}

// --- the getters -------------------------------------------------------------

struct Getter {
    ModelFamily family;
    // Name of the module attribute that caches the loaded model; None there means not loaded yet.
    const char *slot;
    // Name of the module attribute holding the lock that guards the slot.
    const char *lock_name;
    // Key under which the settings name the model; default_model is used when the key is absent.
    const char *model_key;
    const char *default_model;
};

const Getter EMBEDDING{ModelFamily::TEXT_EMBEDDING, "EMBEDDING_MODEL", "EMBEDDING_MODEL_LOCK", "embedding_model",
                       "nlpai-lab/KURE-v1"};
const Getter SEMANTIC{ModelFamily::SEMANTIC_CHUNKING, "SEMANTIC_MODEL", "SEMANTIC_MODEL_LOCK", "semantic_chunker_model",
                      "snunlp/KR-SBERT-V40K-klueNLI-augSTS"};

// Keeps text apart from other values, because Python truth would make the non-empty string "false"
// count as true. Text is passed on unjudged for models::cpu_switch to read; anything else is
// reduced to its truth value.
models::SwitchValue switch_value(py::handle v) {
    models::SwitchValue s;
    if (PyUnicode_Check(v.ptr())) {
        s.is_text = true;
        s.text = common::py_util::text_of(v);
        return s;
    }
    s.truth = truthy(v);
    return s;
}

// Returns the model cached in the slot, or loads it through the ladder. The lock is held from the
// check to the end of the load, so a second caller waits and then finds the slot filled. Once a
// model is cached, settings, logger and force_cpu have no effect.
py::object run_getter(const Getter &g, py::object settings, py::object logger, py::object force_cpu) {
    auto lock = g_models_module.attr(g.lock_name).cast<std::shared_ptr<ModelLock>>();
    lock->acquire(true, -1.0);
    // Unlocks on every way out, including an exception from the settings or the load. It is
    // declared after `lock`, so it is destroyed first and its reference is still valid.
    struct Release {
        ModelLock &l;
        ~Release() { l.release(); }
    } release{*lock};

    py::object current = g_models_module.attr(g.slot);
    if (!current.is_none()) return current;

    // Reached only when a model must be loaded. The function is looked up on the module at this
    // moment, so a replacement assigned there is the one that runs.
    if (settings.is_none()) settings = g_models_module.attr("get_rag_settings")();
    py::object getter = settings.attr("get");
    py::object id = getter(g.model_key, g.default_model);
    py::object cpu_setting = getter("force_cpu", false);
    const bool cpu = models::cpu_switch(switch_value(force_cpu), switch_value(cpu_setting));
    // The id and the cache folder become C++ strings here because the ladder runs without the GIL
    // and may not touch Python objects directly.
    const std::string model_id = common::py_util::text_of(id);
    const std::string cache = model_cache_dir();

    // The ladder deals in C++ embedders; this factory wraps one, with its device, as the Python
    // class. It creates Python objects, so it must be called with the GIL held.
    auto ports = make_text_model_ports(
        g.slot, std::move(logger), [](std::shared_ptr<const SentenceEmbedder> model, const std::string &device) {
            return py::cast(std::make_shared<SentenceEmbeddingModel>(std::move(model), device));
        });
    // The GIL is released but the model lock is not: other Python threads keep running, while
    // those asking for this same model wait.
    without_gil([&] { models::run_model_ladder(g.family, model_id, cpu, cache, *ports); });
    // The answer is read back from the slot, so the caller gets whatever the slot holds after the
    // ladder has run.
    return g_models_module.attr(g.slot);
}

// None leaves the cuda_available function unset. A bool is copied into the lambda as a C++ value,
// so the probe can call it without the GIL. The three settings are installed together, so an
// argument left out goes back to its default.
void set_runtime_seams_py(py::object cuda_available, bool probe_loadable, bool runtime_loadable) {
    models::RuntimeSeams s;
    if (!cuda_available.is_none()) {
        bool cuda = cuda_available.cast<bool>();
        s.cuda_available = [cuda] { return cuda; };
    }
    s.probe_loadable = probe_loadable;
    s.runtime_loadable = runtime_loadable;
    models::set_runtime_seams(std::move(s));
}

}  // namespace

// Gives nullopt for any object that is not a SentenceEmbeddingModel. The thread count is copied at
// this moment, so a later change of num_threads does not reach a NativeModel already handed out.
std::optional<NativeModel> native_model_of(py::handle obj) {
    if (!py::isinstance<SentenceEmbeddingModel>(obj)) return std::nullopt;
    const auto &m = obj.cast<const SentenceEmbeddingModel &>();
    return NativeModel{m.shared_model(), m.threads()};
}

// g_models_module is set first because model_cache_dir and run_getter find their attributes
// through it.
void register_models(py::module_ &m) {
    g_models_module = m;
    models::blas::single_threaded();
    register_model_class(m);
    // Must come before the lock attributes below: pybind11 can turn a ModelLock into a Python
    // object only once its type is registered.
    common::py_util::register_model_lock(m, "ModelLock");

    m.attr("EMBEDDING_MODEL") = py::none();
    m.attr("SEMANTIC_MODEL") = py::none();
    // Made at load rather than on a getter's first call, so two first calls at
    // the same moment cannot each make a lock of their own.
    m.attr("EMBEDDING_MODEL_LOCK") = std::make_shared<ModelLock>();
    m.attr("SEMANTIC_MODEL_LOCK") = std::make_shared<ModelLock>();
    // The image model's slot and lock exist from load on, whether or not this
    // build has the image model: the host reads both by name.
    m.attr("IMAGE_EMBEDDING_MODEL") = py::none();
    m.attr("IMAGE_MODEL_LOCK") = std::make_shared<ModelLock>();

    // HF_HOME points at the hub folder until a model getter switches it to the
    // cache; the per-user model cache is created now.
    const std::string hf_home = common::paths::expanduser("~/.morvo/huggingface");
    m.attr("hf_home") = hf_home;
    common::env::set("HF_HOME", hf_home);
    const std::string cache = common::paths::expanduser("~/.morvo/models");
    m.attr("MODEL_CACHE_DIR") = cache;
    common::paths::makedirs(cache);

    // A missing cache_dir means the module's MODEL_CACHE_DIR at the time of the call. All
    // arguments are turned into C++ values before the GIL is released for the lookup.
    m.def(
        "get_local_model_path",
        [](py::handle model_name, py::object cache_dir, py::object offline_mode) {
            std::string name = common::py_util::require_str(model_name, "model_name");
            std::optional<std::string> given = common::py_util::require_optional_str(cache_dir, "cache_dir");
            std::string dir = given ? *given : model_cache_dir();
            const bool offline = truthy(offline_mode);
            return without_gil([&] { return models::get_local_model_path(name, dir, offline); });
        },
        py::arg("model_name"), py::arg("cache_dir") = py::none(), py::arg("offline_mode") = true);
    m.def(
        "get_embedding_model",
        [](py::object settings, py::object logger, py::object force_cpu) {
            return run_getter(EMBEDDING, std::move(settings), std::move(logger), std::move(force_cpu));
        },
        py::arg("settings") = py::none(), py::arg("logger") = py::none(), py::arg("force_cpu") = false);
    m.def(
        "get_semantic_model",
        [](py::object settings, py::object logger, py::object force_cpu) {
            return run_getter(SEMANTIC, std::move(settings), std::move(logger), std::move(force_cpu));
        },
        py::arg("settings") = py::none(), py::arg("logger") = py::none(), py::arg("force_cpu") = false);
    // Test seam: the GPU probe's answer and whether probe and runtime load.
    m.def("_set_model_runtime_seams", &set_runtime_seams_py, py::arg("cuda_available") = py::none(),
          py::arg("probe_loadable") = true, py::arg("runtime_loadable") = true);
}

DOCMILL_BINDING(25, register_models);

}  // namespace docmill::bind
