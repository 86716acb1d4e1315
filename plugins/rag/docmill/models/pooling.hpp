// Sentence vectors from token states: CLS, mean, max and mean·√length pooling
// (concatenated when several are chosen), then optional L2 normalisation.
#pragma once

#include <vector>

#include "plugins/rag/docmill/models/encoder_blocks.hpp"
#include "plugins/rag/docmill/models/model_config.hpp"

namespace docmill::models {

size_t pooled_dimension(const PoolingConfig &pooling, size_t hidden);

// One vector per span of `states` ([rows, hidden]).
std::vector<std::vector<float>> pool(const std::vector<float> &states, const std::vector<blocks::Span> &spans,
                                     size_t hidden, const PoolingConfig &pooling, bool normalize);

}  // namespace docmill::models
