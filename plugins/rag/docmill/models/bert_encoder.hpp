// The BERT-family encoder (BERT, RoBERTa, XLM-RoBERTa): embeddings, post-norm
// transformer layers, last hidden states for packed token sequences.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugins/rag/docmill/models/encoder_blocks.hpp"
#include "plugins/rag/docmill/models/model_config.hpp"
#include "plugins/rag/docmill/models/safetensors.hpp"

namespace docmill::models {

class BertEncoder {
  public:
    // Reads and checks every weight the configuration implies.
    BertEncoder(const EncoderConfig &config, const SafetensorsFile &weights);

    const EncoderConfig &config() const { return config_; }
    // Longest sequence the position embeddings cover.
    size_t max_positions() const;

    // Last hidden states of each sequence, packed one after another:
    // [Σ lengths, hidden]; spans give each sequence's rows.
    std::vector<float> forward(const std::vector<std::vector<int32_t>> &sequences, std::vector<blocks::Span> &spans,
                               int threads) const;

  private:
    struct Layer {
        Tensor q_w, q_b, k_w, k_b, v_w, v_b, o_w, o_b, ln1_w, ln1_b, i_w, i_b, out_w, out_b, ln2_w, ln2_b;
    };
    EncoderConfig config_;
    Tensor word_, position_, token_type_, emb_ln_w_, emb_ln_b_;
    std::vector<Layer> layers_;
};

}  // namespace docmill::models
