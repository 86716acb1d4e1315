// The semantic chunking attempts' ports over the module: the shared semantic
// model from get_semantic_model, MODEL_CACHE_DIR, and a model object of any
// kind as the splitter's embeddings.
#pragma once

#include <memory>
#include <optional>

#include "common/py/pybind.hpp"
#include "plugins/rag/docmill/chunking/embeddings.hpp"
#include "plugins/rag/docmill/chunking/semantic_attempts.hpp"
#include "plugins/rag/docmill/models/sentence_embedder.hpp"

namespace docmill::bind {

// The loaded model inside a SentenceEmbeddingModel object, with its thread
// count; nullopt for any other object. Defined beside the model class
// (bind_models.cpp). GIL held.
struct NativeModel {
    std::shared_ptr<const models::SentenceEmbedder> model;
    int threads = 1;
};
std::optional<NativeModel> native_model_of(py::handle obj);

// A model object as embeddings: the native model embeds without the GIL; any
// other object's embed_documents is called with the GIL, once per call. GIL held.
std::shared_ptr<const chunking::Embeddings> embeddings_of(py::object model);

// The ports the module's semantic attempts use; callable without the GIL.
chunking::SemanticPorts semantic_ports();

}  // namespace docmill::bind
