// The model groups' ports over Python (the text-model and image-model
// ladders, the image vectors) and the embedding models as the processor and
// the search reach them: the host's model getter, model objects and caches.
//
// What runs where: an adapter is made and dropped with the GIL held (it owns
// Python objects); its methods are called by C++ logic running without the
// GIL and take the GIL for each Python call alone (common/py/edge.hpp's
// call_python), so a host error or interrupt crosses the logic as a carrier.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/py/pybind.hpp"
#include "plugins/rag/docmill/processor/document_processor.hpp"
#include "plugins/rag/docmill/processor/embedding.hpp"

namespace docmill::models {
class ClipLadderPorts;
class ClipModel;
class ClipProcessor;
class ClipVectorPorts;
class LadderPorts;
class SentenceEmbedder;
}  // namespace docmill::models

namespace docmill::bind {

// The runtime's CLIP halves as the module's CLIPModel and CLIPProcessor hold them.
struct PyClipModel {
    std::shared_ptr<const models::ClipModel> m;
};
struct PyClipProcessor {
    std::shared_ptr<const models::ClipProcessor> p;
};

// get_process_identifier() of the module, the label of the model lines.
std::string process_label();

// The text-model ladder's ports: lines through `logger` (the getter's argument),
// the constructed model into the module slot `slot` as `wrap` makes it.
using ModelWrapper = std::function<py::object(std::shared_ptr<const models::SentenceEmbedder>, const std::string &)>;
std::unique_ptr<models::LadderPorts> make_text_model_ports(const char *slot, py::object logger, ModelWrapper wrap);
// The image-model ladder's ports and the image vectors' ports.
std::unique_ptr<models::ClipLadderPorts> make_clip_ladder_ports();
std::unique_ptr<models::ClipVectorPorts> make_clip_vector_ports();

// ---- embedding models -----------------------------------------------------------

// get_embedding_model(settings, logger[, force_cpu=True]) with the processor's settings.
class PyModelSource final : public EmbeddingModelSource {
  public:
    explicit PyModelSource(std::shared_ptr<const ProcessorSnapshot> snap) : snap_(std::move(snap)) {}
    std::shared_ptr<EmbeddingModel> get(bool force_cpu) override;

  private:
    std::shared_ptr<const ProcessorSnapshot> snap_;
};

// The models that PyModelSource handed out on this thread while a scope lives:
// which of docmill's own models (by identity) and whether a host's model was
// among them. Scopes nest; the innermost one records.
class ModelUseScope {
  public:
    ModelUseScope();
    ~ModelUseScope();
    ModelUseScope(const ModelUseScope &) = delete;
    ModelUseScope &operator=(const ModelUseScope &) = delete;
    // The one own model every call of the scope used; nullopt when there was
    // none, more than one, or a host's model.
    std::optional<std::string> sole_own_model() const;
    // nullopt: a model object that is not docmill's own.
    static void note(const std::optional<std::string> &identity);

  private:
    ModelUseScope *outer_;
    std::vector<std::string> identities_;
    bool foreign_ = false;
};

// The store's marked plain embeddings of `texts` by the model `identity` (see
// store/embedding_markers.hpp), in order; nullopt where it holds none, and for
// every text when it cannot answer (no pool, no markers table yet). Call
// without the GIL.
std::vector<std::optional<std::vector<float>>> marked_store_vectors(const std::string &identity,
                                                                    const std::vector<std::string_view> &texts);

// A host embedding model object (its `embed_query`) as the logic's port.
std::shared_ptr<EmbeddingModel> host_embedding_model(py::object model);

// One embedding cache of the host as the trimming sees it (any mapping). Used
// with the GIL held.
struct PyCache {
    using Key = py::object;
    py::object obj;
    size_t size() const;
    std::vector<py::object> keys() const;
    void erase(const py::object &key) const;
};

}  // namespace docmill::bind
