// Bindings of the CLIP image model: the runtime's CLIPModel and CLIPProcessor
// classes, the image-model getter with its slot and lock, and the image and
// text vectors (their logic in models/clip_vectors, reached through ports).

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/image_reader.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/model_lock.hpp"
#include "common/py/pybind.hpp"
#include "common/py/value.hpp"
#include "plugins/rag/docmill/models/clip_ladder.hpp"
#include "plugins/rag/docmill/models/clip_vectors.hpp"
#include "plugins/rag/docmill/models/parallel.hpp"
#include "plugins/rag/docmill/models/runtime.hpp"
#include "plugins/rag/docmill/module/host_models.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/module/registry.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::bind {

namespace {

using common::py_util::call_python;
using common::py_util::ModelLock;
using common::py_util::without_gil;
using models::ClipModel;
using models::ClipProcessor;

// A borrowed handle to the module. The model slot, the lock and the cache folder are looked up
// through it at each use, so a value that Python code assigns to those attributes takes effect at
// the next call.
py::handle g_module;

const Logger &console() { return Logger::instance(); }

// Creates Python objects and so needs the GIL; the getter calls it only after the unlocked load
// has finished.
py::object make_bundle(const models::ClipLoaded &loaded) {
    py::dict bundle;
    bundle["model"] = py::cast(PyClipModel{loaded.pair.model});
    bundle["processor"] = py::cast(PyClipProcessor{loaded.pair.processor});
    bundle["model_name"] = loaded.model_name;
    return bundle;
}

// Loads the image model at most once per filled slot, by looking twice: first without the lock, so
// that calls after the first stay cheap, then again under it. The result is the bundle dict, or
// None when loading fails.
py::object get_image_embedding_model() {
    py::object current = g_module.attr("IMAGE_EMBEDDING_MODEL");
    if (!current.is_none()) {
        console().info(process_label() + ": 이미지 임베딩 모델 기존 인스턴스 재사용");
        return current;
    }
    // The shared pointer keeps this lock alive until it is released, even if the module attribute
    // is replaced in the meantime.
    auto lock = g_module.attr("IMAGE_MODEL_LOCK").cast<std::shared_ptr<ModelLock>>();
    // The arguments follow Python's own lock convention: block, with no time limit.
    lock->acquire(true, -1.0);
    // Releases the lock on each way out: the early return, the None return and an exception from
    // the load. It is declared after acquire, so a lock that was never obtained is not released.
    struct Release {
        ModelLock &l;
        ~Release() { l.release(); }
    } release{*lock};
    // Another thread may have filled the slot while this one waited. Without this second look,
    // both would load the model.
    current = g_module.attr("IMAGE_EMBEDDING_MODEL");
    if (!current.is_none()) {
        console().info(process_label() + ": 이미지 임베딩 모델 기존 인스턴스 재사용 (락 체크)");
        return current;
    }
    auto ports = make_clip_ladder_ports();
    // Loading can take long, so the GIL is given up and other Python threads keep running. The
    // model lock stays held, and those that want the same model wait for it.
    auto loaded = without_gil([&] { return models::run_clip_ladder(*ports); });
    // The slot is left at None, so the next call tries the load again.
    if (!loaded) return py::none();
    py::object bundle = make_bundle(*loaded);
    // Stored while the lock is still held, so a waiting thread finds the bundle as soon as it gets
    // in.
    g_module.attr("IMAGE_EMBEDDING_MODEL") = bundle;
    console().info(process_label() + ": 이미지 임베딩 모델(" + loaded->model_name + ") 로딩 완료");
    return bundle;
}

// None stands for no vector at all; an empty vector would be an empty list.
py::object float_list(const std::optional<std::vector<double>> &v) {
    if (!v) return py::none();
    // The list is created at its full length with unfilled slots, so the loop has to set each one
    // before the list is handed out.
    py::list out(v->size());
    for (size_t i = 0; i < v->size(); ++i) out[i] = py::float_((*v)[i]);
    return out;
}

py::object create_image_embedding(py::handle arg) {
    // Read into a C++ string first, because the vector code runs without the GIL and cannot touch
    // the Python argument.
    const std::string text = common::py_util::read_str(arg, "image_description");
    auto ports = make_clip_vector_ports();
    // The GIL is back once without_gil returns, so float_list can build Python floats.
    return float_list(without_gil([&] { return models::image_text_vector(text, *ports); }));
}

py::object create_image_file_embedding(py::handle arg) {
    const std::string path = common::py_util::read_str(arg, "image_path");
    auto ports = make_clip_vector_ports();
    return float_list(without_gil([&] { return models::image_file_vector(path, *ports); }));
}

// from_pretrained's arguments; the cache folder defaults to the module's MODEL_CACHE_DIR.
models::ClipLoadOptions load_options(py::handle source, py::handle cache_dir, bool local_files_only) {
    // The three values fill the options in the order source, cache folder, local-only flag.
    // MODEL_CACHE_DIR is read at each call and only when no cache_dir was given, so changing it
    // affects later loads.
    return {common::py_util::read_str(source, "source"),
            cache_dir.is_none() ? common::py_util::text_of(g_module.attr("MODEL_CACHE_DIR"))
                                : common::py_util::read_str(cache_dir, "cache_dir"),
            local_files_only};
}

void register_classes(py::module_ &m) {
    py::class_<PyClipModel> model(m, "CLIPModel");
    model.def_static(
        "from_pretrained",
        [](py::handle source, py::object cache_dir, bool local_files_only) {
            models::ClipLoadOptions o = load_options(source, cache_dir, local_files_only);
            // Finding the folder and loading from it both run without the GIL, which is why the
            // options are read into plain strings on the line before.
            return PyClipModel{without_gil([&] { return ClipModel::load(models::resolve_clip_folder(o)); })};
        },
        py::arg("source"), py::arg("cache_dir") = py::none(), py::arg("local_files_only") = false);
    model.def_property_readonly("projection_dim", [](const PyClipModel &s) { return s.m->config().projection_dim; });
    model.def_property_readonly("image_size", [](const PyClipModel &s) { return s.m->config().image_size; });
    model.def_property_readonly("model_path", [](const PyClipModel &s) { return s.m->folder(); });
    // The raw configuration is converted again on each access, so code that reads many fields does
    // better to keep the result.
    model.def_property_readonly(
        "config", [](const PyClipModel &s) -> py::object { return common::py_value::to_python(s.m->config().raw); });
    model.def("__repr__", [](const PyClipModel &s) { return "<CLIPModel " + s.m->folder() + ">"; });

    py::class_<PyClipProcessor> proc(m, "CLIPProcessor");
    proc.def_static(
        "from_pretrained",
        [](py::handle source, py::object cache_dir, bool local_files_only) {
            models::ClipLoadOptions o = load_options(source, cache_dir, local_files_only);
            // The processor resolves its folder from its own arguments, so it can be loaded
            // without a CLIPModel. To form a matching pair, both need the same source and cache
            // folder.
            return PyClipProcessor{without_gil([&] { return ClipProcessor::load(models::resolve_clip_folder(o)); })};
        },
        py::arg("source"), py::arg("cache_dir") = py::none(), py::arg("local_files_only") = false);
    proc.def(
        "tokenize",
        [](const PyClipProcessor &s, py::handle text) {
            // Tokenising keeps the GIL, unlike preprocess below, which gives it up.
            return s.p->tokenize(common::py_util::read_str(text, "text"));
        },
        py::arg("text"));
    proc.def(
        "preprocess",
        [](const PyClipProcessor &s, py::handle path) {
            const std::string p = common::py_util::read_str(path, "image_path");
            // Reading the image file and preparing its pixels both happen without the GIL; the
            // path was copied to a C++ string beforehand, and the result is converted to Python
            // after the lambda returns.
            return without_gil([&] { return s.p->preprocess(common::image::read_rgb(p)); });
        },
        py::arg("image_path"));
    proc.def_property_readonly("max_length", [](const PyClipProcessor &s) { return s.p->max_length(); });
    proc.def("__repr__", [](const PyClipProcessor &s) { return "<CLIPProcessor " + s.p->folder() + ">"; });
}

}  // namespace

void register_clip(py::module_ &m) {
    // Set before anything else, since the functions registered below reach the slot, the lock and
    // the cache folder through it.
    g_module = m;
    register_classes(m);
    // The module's load sequence may have made these already.
    if (!py::hasattr(m, "IMAGE_EMBEDDING_MODEL")) m.attr("IMAGE_EMBEDDING_MODEL") = py::none();
    // An existing lock has to be kept: if it were replaced while a thread held it, another thread
    // could take the new one and load the model at the same time.
    if (!py::hasattr(m, "IMAGE_MODEL_LOCK")) m.attr("IMAGE_MODEL_LOCK") = std::make_shared<ModelLock>();
    m.def("get_image_embedding_model", &get_image_embedding_model);
    m.def("create_image_embedding", &create_image_embedding, py::arg("image_description"));
    m.def("create_image_file_embedding", &create_image_file_embedding, py::arg("image_path"));
}

// After the text models (100), whose group makes the lock class.
DOCMILL_BINDING(110, register_clip);

}  // namespace docmill::bind
