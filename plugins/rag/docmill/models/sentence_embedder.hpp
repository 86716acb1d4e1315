// A sentence-embedding model loaded from a model folder: tokenizer, encoder,
// pooling and normalisation. Read-only once loaded: any number of threads may
// embed with one instance at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugins/rag/docmill/models/bert_encoder.hpp"
#include "plugins/rag/docmill/models/model_config.hpp"
#include "plugins/rag/docmill/models/tokenizer.hpp"

namespace docmill::models {

class SentenceEmbedder {
  public:
    // Loads the folder's data files only (config.json, model.safetensors,
    // tokenizer files, sentence-transformers settings); nothing executable is
    // ever read. Throws common::NotFoundError / common::ValueError.
    static std::shared_ptr<const SentenceEmbedder> load(const std::string &folder, bool normalize);

    // One vector per text, in order; `threads` bounds this call's compute threads.
    std::vector<std::vector<float>> embed(const std::vector<std::string> &texts, int threads) const;
    // The same over views, for texts the caller need not copy.
    std::vector<std::vector<float>> embed_views(const std::vector<std::string_view> &texts, int threads) const;
    std::vector<int32_t> token_ids(std::string_view text) const;

    const std::string &folder() const { return folder_; }
    // Distinct for every model loaded in this process, the same folder loaded
    // again included: what caches of its vectors are keyed by.
    uint64_t instance_id() const { return instance_id_; }
    // The same for every process that loads the same files with the same
    // options: the folder, then a digest of the name, size and modification
    // time of every data file in it and its sub-folders, and the options. What
    // vectors stored for later processes are marked with.
    const std::string &identity() const { return identity_; }
    size_t dimension() const;
    size_t max_seq_length() const { return max_seq_length_; }

  private:
    SentenceEmbedder() = default;
    std::string folder_;
    SentenceConfig sentence_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    std::unique_ptr<BertEncoder> encoder_;
    size_t max_seq_length_ = 0;
    bool normalize_ = true;
    uint64_t instance_id_ = 0;
    std::string identity_;
};

}  // namespace docmill::models
