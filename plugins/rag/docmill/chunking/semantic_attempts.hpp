// The two semantic attempts of split_text, each ending the call with its
// records or handing over (nullopt): the first asks the chunking service and,
// when it has no chunks, the process-wide semantic model; the second asks the
// service once more and then a model loaded for this pass alone.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "plugins/rag/docmill/chunking/embeddings.hpp"
#include "plugins/rag/docmill/chunking/records.hpp"
#include "plugins/rag/docmill/chunking/semantic_service.hpp"
#include "plugins/rag/docmill/models/runtime.hpp"
#include "plugins/rag/docmill/models/sentence_embedder.hpp"

namespace docmill::chunking {

inline constexpr const char *DEFAULT_SEMANTIC_MODEL = "snunlp/KR-SBERT-V40K-klueNLI-augSTS";

// What the attempts reach outside the engine. Empty members take the defaults
// named beside them; the module fills the ones that live in Python.
struct SemanticPorts {
    std::function<ServiceAnswer(const std::string &)> exchange;  // post_semantic_chunk
    // The process-wide semantic model as embeddings; null when none could be loaded.
    std::function<std::shared_ptr<const Embeddings>()> shared_model;  // empty: no model
    // A model built for one pass of the second attempt.
    std::function<std::shared_ptr<const Embeddings>(const models::ConstructionParams &)> construct;  // runtime
    std::function<common::Value()> settings;                             // get_rag_settings()
    std::function<std::string()> cache_dir;                              // ~/.morvo/models
    std::function<std::optional<std::string>(const std::string &)> env;  // the process environment
    std::function<models::RuntimeSeams()> seams;                         // models::runtime_seams()
    // The semantic splitter on a model, made anew for each use.
    std::function<std::vector<std::string>(std::shared_ptr<const Embeddings>, const std::string &)>
        split;  // SemanticChunker with its defaults
};

std::optional<std::vector<ChunkRecord>> semantic_first_attempt(const std::string &text, const SemanticPorts &ports);
std::optional<std::vector<ChunkRecord>> semantic_second_attempt(const std::string &text, const SemanticPorts &ports);

// "cuda" only when a CUDA device is there, the CPU is not forced and this is
// not the host's main process.
std::string semantic_device(bool cuda_available, bool force_cpu, const std::optional<std::string> &main_process);

// A loaded sentence-embedding model as the splitter's embeddings; embeds
// without the GIL on the model's own compute threads.
class EmbedderEmbeddings final : public Embeddings {
  public:
    EmbedderEmbeddings(std::shared_ptr<const models::SentenceEmbedder> model, int threads);
    std::vector<std::vector<float>> embed_documents(const std::vector<std::string> &texts) const override;

  private:
    std::shared_ptr<const models::SentenceEmbedder> model_;
    int threads_;
};

}  // namespace docmill::chunking
