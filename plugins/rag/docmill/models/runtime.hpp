// The sentence-embedding runtime as the model getters use it: one construction
// from five things (model source, device, local-files-only switch, unit-length
// normalisation, cache folder), and the GPU probe.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "plugins/rag/docmill/models/sentence_embedder.hpp"

namespace docmill::models {

struct ConstructionParams {
    std::string source;  // a model folder, or a model hub identifier
    std::string device;  // "cpu" (this runtime has no GPU back end)
    bool local_files_only = false;
    bool normalize = true;
    std::string cache_folder;  // where a download is stored and found again
};

// A folder is loaded as it is. An identifier is looked up in the cache folder
// (the revision its refs/main names) and, unless local files only are allowed
// or the hub is switched off, downloaded from the model hub into it.
std::shared_ptr<const SentenceEmbedder> construct_model(const ConstructionParams &params);

// Seams of the runtime: the GPU probe and whether the probe and the runtime
// can be loaded. The defaults describe this build (loadable, no CUDA device).
struct RuntimeSeams {
    std::function<bool()> cuda_available = [] { return false; };
    bool probe_loadable = true;
    bool runtime_loadable = true;
};
RuntimeSeams runtime_seams();
void set_runtime_seams(RuntimeSeams seams);

}  // namespace docmill::models
