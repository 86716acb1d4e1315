// Building blocks of transformer encoders on float32 row-major matrices:
// threaded linear layers over the BLAS wrapper, layer norm, activations,
// softmax attention over packed (unpadded) sequences.
#pragma once

#include <cstddef>
#include <vector>

#include "plugins/rag/docmill/models/model_config.hpp"

namespace docmill::models::blocks {

// One Y = X·W product, W stored transposed from the checkpoint's [out, in]:
// as [in, out], the layout the BLAS multiplies fastest for short inputs.
struct Linear {
    const float *x = nullptr;  // [rows, in]
    const float *w = nullptr;  // [in, out]
    const float *bias = nullptr;
    float *y = nullptr;  // [rows, out]
    size_t out = 0;
    bool activate = false;  // apply `act` after the bias
};

// The [in, out] copy of a checkpoint's [out, in] weight matrix.
std::vector<float> transposed(const float *w, size_t out, size_t in, int threads);

// Runs the products (same rows and input width) as one parallel region on up
// to `threads` threads; each block gets its bias (and activation) while hot.
void linear(size_t rows, size_t in, std::vector<Linear> products, Activation act, int threads);

// x[r] = LayerNorm(x[r] + delta[r] + bias) for every row (delta/bias may be null).
void add_layer_norm(float *x, const float *delta, const float *bias, size_t rows, size_t dim, const float *gamma,
                    const float *beta, float eps, int threads);

// A span of packed rows belonging to one sequence.
struct Span {
    size_t offset = 0, length = 0;
};

// Scaled dot-product attention per sequence and head; q, k, v and out are
// [rows, heads·head_dim]. A sequence attends only to its own rows, which is
// what an attention mask over padding achieves. `causal`: a row attends only
// to itself and the rows before it in its sequence.
void attention(const float *q, const float *k, const float *v, float *out, const std::vector<Span> &spans, size_t heads,
               size_t head_dim, int threads, bool causal = false);

// In-place activations and softmax of one row; exposed for tests.
void activate(float *x, size_t n, Activation act);
void softmax_row(float *x, size_t n);

}  // namespace docmill::models::blocks
