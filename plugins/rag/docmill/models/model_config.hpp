// What a model folder says about the model: the encoder's config.json and the
// sentence-transformers files that fix pooling, normalisation and input length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace docmill::models {

enum class Activation { GELU, GELU_TANH, RELU, SILU, QUICK_GELU };

struct EncoderConfig {
    std::string model_type;         // "bert", "roberta", "xlm-roberta", ...
    bool offset_positions = false;  // RoBERTa family: positions start after the padding id
    size_t vocab_size = 0;
    size_t hidden_size = 0;
    size_t num_layers = 0;
    size_t num_heads = 0;
    size_t intermediate_size = 0;
    size_t max_position_embeddings = 0;
    size_t type_vocab_size = 0;
    double layer_norm_eps = 1e-12;
    int64_t pad_token_id = 0;
    Activation activation = Activation::GELU;
};

struct PoolingConfig {
    bool cls = false, mean = false, max = false, mean_sqrt_len = false;
};

struct SentenceConfig {
    std::string transformer_dir;  // folder holding config.json, weights and tokenizer
    PoolingConfig pooling;
    bool normalize_module = false;  // the folder's pipeline ends in a Normalize step
    std::optional<size_t> max_seq_length;
    bool do_lower_case = false;
};

// Throws common::ValueError for a model this runtime cannot run (unknown type,
// relative positions, impossible sizes) and common::NotFoundError when missing.
EncoderConfig read_encoder_config(const std::string &folder);

// Reads modules.json and the files it names (mean pooling when the folder is a
// plain encoder without them). Refuses pipeline steps this runtime lacks.
SentenceConfig read_sentence_config(const std::string &folder);

// JSON file reader shared by the model-folder readers (size-capped).
common::Value read_json_file(const std::string &path);

}  // namespace docmill::models
