/*
 * Provides the numeric core of a transformer encoder: fast approximations of exp, erf and tanh,
 * row kernels built on them, and threaded drivers that cut matrices into blocks. The drivers hand
 * the blocks to parallel_for, and the blocks of one output cover different elements, so they need
 * no locking. Matrix products go through the BLAS wrapper, with bias, activation or softmax
 * applied to a block's rows right after its product.
 */
#include "plugins/rag/docmill/models/encoder_blocks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "plugins/rag/docmill/models/blas.hpp"
#include "plugins/rag/docmill/models/parallel.hpp"

namespace docmill::models::blocks {
namespace {

// The kernels below are plain loops that the compiler turns into SIMD code;
// they call nothing that is not inlined (no library templates, no libm), and
// each is built for AVX2+FMA beside the generic build, chosen once at load.
#define DOCMILL_INLINE inline __attribute__((always_inline))

DOCMILL_INLINE float clampf(float x, float lo, float hi) {
    x = x < lo ? lo : x;
    return x > hi ? hi : x;
}

// exp by Cody-Waite reduction and a degree-6 polynomial: relative error about
// 1e-7 over the float range.
DOCMILL_INLINE float fast_exp(float x) {
    x = clampf(x, -87.33654f, 88.37626f);
    // Round to nearest by the 1.5·2^23 trick.
    const float n = (x * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
    // ln 2 is subtracted in two parts: the larger constant has few enough significant bits that n
    // times it is exact in float, and the small one restores the rest. For x = 1, n is 1 and r
    // about 0.3069; the polynomial gives 1.3591 and the scaling by 2 gives 2.7183.
    float r = x - n * 0.693145751953125f;
    r = r - n * 1.428606765330187045e-06f;
    float p = 1.0f / 720.0f;
    p = p * r + 1.0f / 120.0f;
    p = p * r + 1.0f / 24.0f;
    p = p * r + 1.0f / 6.0f;
    p = p * r + 0.5f;
    p = p * r + 1.0f;
    p = p * r + 1.0f;
    const int32_t e = static_cast<int32_t>(n);
    // Two scale factors keep exponents down to -126 exact without denormal tricks.
    const int32_t e1 = e >> 1, e2 = e - e1;
    // Adding 127 and shifting by 23 writes each power of two straight into a float's exponent
    // bits; e = 5 splits into 2 and 3, so 4 times 8 gives 32.
    return p * __builtin_bit_cast(float, (e1 + 127) << 23) * __builtin_bit_cast(float, (e2 + 127) << 23);
}

// erf by Abramowitz-Stegun 7.1.26: absolute error below 1.5e-7.
DOCMILL_INLINE float fast_erf(float x) {
    const float a = __builtin_fabsf(x);
    const float t = 1.0f / (1.0f + 0.3275911f * a);
    float y = 1.061405429f;
    y = y * t - 1.453152027f;
    y = y * t + 1.421413741f;
    y = y * t - 0.284496736f;
    y = y * t + 0.254829592f;
    y = 1.0f - y * t * fast_exp(-a * a);
    return __builtin_copysignf(y, x);
}

DOCMILL_INLINE float fast_tanh(float x) {
    // At the clamp of 9, e^18 is about 6.6e7, where adding or subtracting 1 is lost in float
    // rounding and the ratio is exactly 1.
    const float e = fast_exp(2.0f * clampf(x, -9.0f, 9.0f));
    return (e - 1.0f) / (e + 1.0f);
}

#define DOCMILL_KERNEL __attribute__((target_clones("arch=x86-64-v3", "default")))

DOCMILL_KERNEL void gelu_erf(float *x, size_t n) {
    for (size_t i = 0; i < n; ++i) x[i] = 0.5f * x[i] * (1.0f + fast_erf(x[i] * 0.70710678118654752f));
}

DOCMILL_KERNEL void gelu_tanh(float *x, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const float v = x[i];
        x[i] = 0.5f * v * (1.0f + fast_tanh(0.79788456080286536f * (v + 0.044715f * v * v * v)));
    }
}

DOCMILL_KERNEL void silu(float *x, size_t n, float k) {
    for (size_t i = 0; i < n; ++i) x[i] = x[i] / (1.0f + fast_exp(-k * x[i]));
}

DOCMILL_KERNEL void relu(float *x, size_t n) {
    for (size_t i = 0; i < n; ++i) x[i] = x[i] > 0.0f ? x[i] : 0.0f;
}

DOCMILL_KERNEL void add_bias(float *x, const float *b, size_t n) {
    for (size_t i = 0; i < n; ++i) x[i] += b[i];
}

DOCMILL_KERNEL void exp_shifted(float *x, size_t n, float shift) {
    for (size_t i = 0; i < n; ++i) x[i] = fast_exp(x[i] - shift);
}

// Adds the residual and the bias first, then normalises the sum in place. The variance divides by
// n, and eps sits inside the root, so with a positive eps a constant row does not divide by zero.
// With eps near 0, g = 1 and b = 0, the row {1, 3} becomes {-1, 1}.
DOCMILL_KERNEL void norm_row(float *x, const float *delta, const float *bias, size_t n, const float *g, const float *b,
                             float eps) {
    if (delta)
        for (size_t i = 0; i < n; ++i) x[i] += delta[i];
    if (bias)
        for (size_t i = 0; i < n; ++i) x[i] += bias[i];
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) sum += x[i];
    const float mean = sum / static_cast<float>(n);
    float var = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float d = x[i] - mean;
        var += d * d;
    }
    const float inv = 1.0f / std::sqrt(var / static_cast<float>(n) + eps);
    for (size_t i = 0; i < n; ++i) x[i] = (x[i] - mean) * inv * g[i] + b[i];
}

constexpr size_t ROW_ALIGN = 16;

// Splits [0, n) into `parts` blocks whose sizes are multiples of ROW_ALIGN.
std::vector<size_t> cuts(size_t n, size_t parts) {
    std::vector<size_t> c{0};
    for (size_t p = 1; p < parts; ++p) {
        // Rounding down can repeat a cut, so only a growing one is kept and small inputs give
        // fewer blocks. cuts(100, 4) is {0, 16, 48, 64, 100}, where the last block takes the
        // remainder; cuts(20, 4) is just {0, 20}.
        size_t at = (n * p / parts) / ROW_ALIGN * ROW_ALIGN;
        if (at > c.back() && at < n) c.push_back(at);
    }
    c.push_back(n);
    return c;
}

}  // namespace

void activate(float *x, size_t n, Activation act) {
    switch (act) {
        case Activation::GELU:
            gelu_erf(x, n);
            break;
        case Activation::GELU_TANH:
            gelu_tanh(x, n);
            break;
        case Activation::RELU:
            relu(x, n);
            break;
        case Activation::SILU:
            silu(x, n, 1.0f);
            break;
        case Activation::QUICK_GELU:
            silu(x, n, 1.702f);
            break;
    }
}

void softmax_row(float *x, size_t n) {
    if (n == 0) return;
    float mx = x[0];
    for (size_t i = 1; i < n; ++i) mx = std::max(mx, x[i]);
    // Subtracting the maximum makes the largest exponent 0, so nothing overflows and the sum is at
    // least 1. For {1, 3} the terms are 0.135 and 1, the weights 0.119 and 0.881.
    exp_shifted(x, n, mx);
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) sum += x[i];
    const float inv = 1.0f / sum;
    for (size_t i = 0; i < n; ++i) x[i] *= inv;
}

void linear(size_t rows, size_t in, std::vector<Linear> products, Activation act, int threads) {
    struct Block {
        const Linear *p;
        size_t r0, r1, c0, c1;
    };
    std::vector<Block> blocks;
    const size_t t = static_cast<size_t>(std::max(1, threads));
    for (const Linear &p : products) {
        // Cut along the longer side: the other side stays whole, so each block
        // is a well-shaped product and re-packs the least shared data.
        if (t == 1) {
            blocks.push_back({&p, 0, rows, 0, p.out});
        } else if (rows >= p.out) {
            auto c = cuts(rows, t);
            for (size_t i = 0; i + 1 < c.size(); ++i) blocks.push_back({&p, c[i], c[i + 1], 0, p.out});
        } else {
            auto c = cuts(p.out, t);
            for (size_t i = 0; i + 1 < c.size(); ++i) blocks.push_back({&p, 0, rows, c[i], c[i + 1]});
        }
    }
    parallel_for(blocks.size(), threads, [&](size_t i) {
        const Block &b = blocks[i];
        const Linear &p = *b.p;
        const size_t nr = b.r1 - b.r0, nc = b.c1 - b.c0;
        float *y = p.y + b.r0 * p.out + b.c0;
        blas::gemm_nn(nr, nc, in, 1.0f, p.x + b.r0 * in, in, p.w + b.c0, p.out, 0.0f, y, p.out);
        for (size_t r = 0; r < nr; ++r) {
            float *row = y + r * p.out;
            // A block may start at column c0, so the bias is shifted likewise; the activations
            // work element by element, so part of a row is enough.
            if (p.bias) add_bias(row, p.bias + b.c0, nc);
            if (p.activate) activate(row, nc, act);
        }
    });
}

std::vector<float> transposed(const float *w, size_t out, size_t in, int threads) {
    std::vector<float> t(out * in);
    const size_t tile = 64;
    const size_t row_tiles = (out + tile - 1) / tile;
    // Each task owns up to 64 source rows, which are columns of t, so tasks write different
    // elements; out = 100 gives two tasks, the second with 36 rows.
    parallel_for(row_tiles, threads, [&](size_t rt) {
        const size_t r0 = rt * tile, r1 = std::min(out, r0 + tile);
        for (size_t c0 = 0; c0 < in; c0 += tile) {
            const size_t c1 = std::min(in, c0 + tile);
            for (size_t r = r0; r < r1; ++r)
                for (size_t c = c0; c < c1; ++c) t[c * out + r] = w[r * in + c];
        }
    });
    return t;
}

void add_layer_norm(float *x, const float *delta, const float *bias, size_t rows, size_t dim, const float *gamma,
                    const float *beta, float eps, int threads) {
    const size_t chunk = 64;
    const size_t tasks = (rows + chunk - 1) / chunk;
    parallel_for(tasks, threads, [&](size_t t) {
        const size_t r1 = std::min(rows, (t + 1) * chunk);
        for (size_t r = t * chunk; r < r1; ++r)
            norm_row(x + r * dim, delta ? delta + r * dim : nullptr, bias, dim, gamma, beta, eps);
    });
}

void attention(const float *q, const float *k, const float *v, float *out, const std::vector<Span> &spans, size_t heads,
               size_t head_dim, int threads, bool causal) {
    const size_t width = heads * head_dim;
    const size_t query_block = 128;
    struct Task {
        size_t span, head, q0;
    };
    std::vector<Task> tasks;
    // One task covers up to 128 query rows of one head in one sequence: a span of 300 rows starts
    // tasks at 0, 128 and 256, the last with 44 rows. `out` must not overlap q, k or v, since
    // other tasks may still read those.
    for (size_t s = 0; s < spans.size(); ++s)
        for (size_t h = 0; h < heads; ++h)
            for (size_t q0 = 0; q0 < spans[s].length; q0 += query_block) tasks.push_back({s, h, q0});
    const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
    parallel_for(tasks.size(), threads, [&](size_t i) {
        const Task &t = tasks[i];
        const Span &sp = spans[t.span];
        const size_t nq = std::min(query_block, sp.length - t.q0);
        const size_t col = t.head * head_dim;
        // Kept per thread and only grown, which spares an allocation per task; old contents do not
        // matter because the product below replaces them.
        thread_local std::vector<float> scores;
        if (scores.size() < nq * sp.length) scores.resize(nq * sp.length);
        float *s = scores.data();
        blas::gemm_nt(nq, sp.length, head_dim, scale, q + (sp.offset + t.q0) * width + col, width,
                      k + sp.offset * width + col, width, 0.0f, s, sp.length);
        for (size_t r = 0; r < nq; ++r) {
            float *row = s + r * sp.length;
            // Row r of the block is row q0 + r of the sequence; with q0 = 128 and r = 2, causal
            // attention sees the first 131 columns.
            const size_t seen = causal ? t.q0 + r + 1 : sp.length;
            softmax_row(row, seen);
            // The product below reads every column, so the scores of later rows must become zero
            // weights.
            std::fill(row + seen, row + sp.length, 0.0f);
        }
        blas::gemm_nn(nq, head_dim, sp.length, 1.0f, s, sp.length, v + sp.offset * width + col, width, 0.0f,
                      out + (sp.offset + t.q0) * width + col, width);
    });
}

}  // namespace docmill::models::blocks
