/*
 * Adapts Python model objects and module attributes to the ports of semantic chunking. The
 * shared-model port fetches the model and hands it to embeddings_of, which picks the native
 * embedder or the Python wrapper. The wrapper takes the GIL itself, for embedding and for its own
 * destruction.
 */
#include "plugins/rag/docmill/module/semantic_host.hpp"

#include "common/py/edge.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"

namespace docmill::bind {

using common::py_util::call_python;
using common::py_util::type_name;

namespace {

class PyEmbeddings final : public chunking::Embeddings {
  public:
    explicit PyEmbeddings(py::object obj) : obj_(std::move(obj)) {}
    // The last owner may let go without the GIL; the reference is dropped in the body because obj_
    // is destroyed only after gil has been released.
    ~PyEmbeddings() override {
        py::gil_scoped_acquire gil;
        obj_ = py::object();
    }
    std::vector<std::vector<float>> embed_documents(const std::vector<std::string> &texts) const override {
        return call_python([&] {
            py::list batch;
            for (const auto &t : texts) batch.append(py::str(t));
            py::object rows = obj_.attr("embed_documents")(batch);
            std::vector<std::vector<float>> out;
            for (py::handle row : py::iter(rows)) {
                std::vector<float> v;
                for (py::handle x : py::iter(row)) {
                    double d = PyFloat_AsDouble(x.ptr());
                    // -1.0 is also a legal component, so only a pending Python error marks a
                    // failed conversion: [-1.0, 0.5] passes.
                    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
                    v.push_back(static_cast<float>(d));
                }
                out.push_back(std::move(v));
            }
            return out;
        });
    }

  private:
    py::object obj_;
};

}  // namespace

std::shared_ptr<const chunking::Embeddings> embeddings_of(py::object model) {
    if (auto native = native_model_of(model))
        return std::make_shared<chunking::EmbedderEmbeddings>(std::move(native->model), native->threads);
    return std::make_shared<PyEmbeddings>(std::move(model));
}

chunking::SemanticPorts semantic_ports() {
    chunking::SemanticPorts ports;
    ports.shared_model = [] {
        return call_python([]() -> std::shared_ptr<const chunking::Embeddings> {
            // Looked up at each call, so a rebinding on the module takes effect; None becomes a
            // null pointer.
            py::object model = core_module().attr("get_semantic_model")(py::arg("logger") = module_logger());
            if (model.is_none()) return nullptr;
            return embeddings_of(std::move(model));
        });
    };
    ports.cache_dir = [] {
        return call_python([] { return common::py_util::text_of(core_module().attr("MODEL_CACHE_DIR")); });
    };
    return ports;
}

}  // namespace docmill::bind
