// Encoder building blocks against plain loops: threaded linear layers,
// attention over packed sequences, layer norm, activations; and the pool.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <stdexcept>
#include <thread>

#include "plugins/rag/docmill/models/encoder_blocks.hpp"
#include "plugins/rag/docmill/models/parallel.hpp"

namespace docmill::models {
namespace {

// The fixed seed makes the values the same on each run, and callers give inputs, weights and
// biases different seeds so that swapped arguments change the result.
std::vector<float> random_vector(size_t n, unsigned seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, scale);
    std::vector<float> v(n);
    for (auto &x : v) x = d(rng);
    return v;
}

// Walks the length of a, so b must be at least as long. Two empty vectors give 0.
float max_diff(const std::vector<float> &a, const std::vector<float> &b) {
    float m = 0;
    for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

// 37 rows against 40 outputs takes the column split and 130 against 20 the row split. The 1 by 3
// shape leaves fewer rows and outputs than 8 threads could share.
TEST(Blocks, LinearMatchesPlainLoopsForEveryThreadCount) {
    // Shapes on both sides of the split rule (rows >= out cuts rows, else columns).
    for (auto [rows, in, out] :
         std::vector<std::tuple<size_t, size_t, size_t>>{{37, 24, 40}, {130, 16, 20}, {1, 8, 3}}) {
        auto x = random_vector(rows * in, 1), w = random_vector(out * in, 2), b = random_vector(out, 3);
        std::vector<float> expected(rows * out);
        for (size_t r = 0; r < rows; ++r)
            for (size_t o = 0; o < out; ++o) {
                // The sum starts from the bias and runs in double, so the reference adds next to
                // no rounding of its own to the 1e-4 allowed below.
                double s = b[o];
                for (size_t k = 0; k < in; ++k) s += double(x[r * in + k]) * w[o * in + k];
                expected[r * out + o] = std::max(0.0f, float(s));
            }
        // The reference reads w as out rows of in weights each, while linear is handed the
        // transposed copy. Changing either layout alone makes the two disagree.
        const std::vector<float> wt = blocks::transposed(w.data(), out, in, 2);
        for (int threads : {1, 2, 3, 8}) {
            std::vector<float> y(rows * out, NAN);
            blocks::linear(rows, in, {{x.data(), wt.data(), b.data(), y.data(), out, true}}, Activation::RELU, threads);
            EXPECT_LT(max_diff(y, expected), 1e-4f) << rows << "x" << out << " threads " << threads;
        }
    }
}

TEST(Blocks, AttentionKeepsSequencesApart) {
    const size_t heads = 2, dim = 4, width = heads * dim;
    // Each pair is offset and length: rows 0 to 2, row 3 and rows 4 to 8, together the 9 rows
    // below. The sequence of length 1 has a single softmax weight of 1, so its output is its own
    // value row.
    std::vector<blocks::Span> spans{{0, 3}, {3, 1}, {4, 5}};
    const size_t rows = 9;
    auto q = random_vector(rows * width, 4), k = random_vector(rows * width, 5), v = random_vector(rows * width, 6);
    std::vector<float> expected(rows * width);
    for (const auto &sp : spans)
        for (size_t h = 0; h < heads; ++h)
            for (size_t i = 0; i < sp.length; ++i) {
                // Only rows of the same span are scored, so any weight given to a neighbouring
                // sequence shows up as a difference.
                std::vector<double> s(sp.length);
                double mx = -1e30, sum = 0;
                for (size_t j = 0; j < sp.length; ++j) {
                    double d = 0;
                    for (size_t c = 0; c < dim; ++c)
                        d +=
                            double(q[(sp.offset + i) * width + h * dim + c]) * k[(sp.offset + j) * width + h * dim + c];
                    s[j] = d / std::sqrt(double(dim));
                    mx = std::max(mx, s[j]);
                }
                // Subtracting the maximum makes the largest exponent 0, so no exp exceeds 1 and
                // the sum is at least 1. The inner assignment leaves the exponentials in s for the
                // weighted sum that follows.
                for (auto &e : s) sum += (e = std::exp(e - mx));
                for (size_t c = 0; c < dim; ++c) {
                    double o = 0;
                    for (size_t j = 0; j < sp.length; ++j) o += s[j] / sum * v[(sp.offset + j) * width + h * dim + c];
                    expected[(sp.offset + i) * width + h * dim + c] = float(o);
                }
            }
    for (int threads : {1, 4}) {
        std::vector<float> out(rows * width, NAN);
        blocks::attention(q.data(), k.data(), v.data(), out.data(), spans, heads, dim, threads);
        EXPECT_LT(max_diff(out, expected), 1e-5f);
    }
}

TEST(Blocks, LayerNormWithResidual) {
    const size_t rows = 70, dim = 12;
    auto x = random_vector(rows * dim, 7), delta = random_vector(rows * dim, 8), bias = random_vector(dim, 9);
    auto g = random_vector(dim, 10), b = random_vector(dim, 11);
    std::vector<float> expected(rows * dim);
    for (size_t r = 0; r < rows; ++r) {
        double mean = 0, var = 0;
        std::vector<double> t(dim);
        // Row r is x plus delta plus a bias shared by all rows, summed before the norm. The inner
        // assignment keeps each sum in t for the variance pass.
        for (size_t i = 0; i < dim; ++i) mean += (t[i] = double(x[r * dim + i]) + delta[r * dim + i] + bias[i]);
        mean /= dim;
        for (double e : t) var += (e - mean) * (e - mean);
        // The variance divides by dim, not dim - 1, and the epsilon is added under the square
        // root, not to it.
        var /= dim;
        for (size_t i = 0; i < dim; ++i)
            expected[r * dim + i] = float((t[i] - mean) / std::sqrt(var + 1e-5) * g[i] + b[i]);
    }
    // The result is written over x, so the expected values have to be computed before this call.
    blocks::add_layer_norm(x.data(), delta.data(), bias.data(), rows, dim, g.data(), b.data(), 1e-5f, 3);
    EXPECT_LT(max_diff(x, expected), 1e-5f);
}

TEST(Blocks, ActivationsMatchTheirDefinitions) {
    std::vector<float> xs;
    for (float v = -12.0f; v <= 12.0f; v += 0.01f) xs.push_back(v);
    struct Case {
        Activation act;
        std::function<double(double)> f;
    };
    const double k = std::sqrt(2.0 / M_PI);
    for (const Case &c :
         std::vector<Case>{{Activation::GELU, [](double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }},
                           {Activation::GELU_TANH,
                            [k](double x) { return 0.5 * x * (1 + std::tanh(k * (x + 0.044715 * x * x * x))); }},
                           {Activation::SILU, [](double x) { return x / (1 + std::exp(-x)); }},
                           {Activation::QUICK_GELU, [](double x) { return x / (1 + std::exp(-1.702 * x)); }},
                           {Activation::RELU, [](double x) { return std::max(0.0, x); }}}) {
        // activate works in place, so each case takes a fresh copy and xs keeps the inputs for the
        // reference function.
        auto y = xs;
        blocks::activate(y.data(), y.size(), c.act);
        // The tolerance is absolute up to |x| = 1 and grows with |x| beyond it: 2e-6 at 0.5,
        // 2.4e-5 at 12.
        for (size_t i = 0; i < xs.size(); ++i)
            ASSERT_NEAR(y[i], c.f(xs[i]), 2e-6 * std::max(1.0, std::fabs(double(xs[i])))) << xs[i];
    }
    std::vector<float> s{1000.0f, 999.0f, -1e30f};  // large logits neither overflow nor leak mass
    blocks::softmax_row(s.data(), s.size());
    // exp(1000) would overflow a float, but only differences matter: 1000 and 999 become 0 and -1,
    // giving 1 / (1 + e^-1), about 0.731, for the first.
    EXPECT_NEAR(s[0], 1.0 / (1.0 + std::exp(-1.0)), 1e-6);
    EXPECT_NEAR(s[2], 0.0, 1e-30);
}

TEST(Parallel, RunsEveryTaskOnceAndPassesTheFirstError) {
    // The counters are atomic because tasks run on several threads, and a task that is skipped or
    // run twice leaves a count other than 1.
    std::vector<std::atomic<int>> hits(1000);
    parallel_for(hits.size(), 8, [&](size_t i) { hits[i]++; });
    for (auto &h : hits) EXPECT_EQ(h.load(), 1);
    EXPECT_THROW(parallel_for(50, 4,
                              [](size_t i) {
                                  // One task of the 50 throws on whichever thread runs it, and the
                                  // exception has to surface in the caller with its type intact.
                                  if (i == 17) throw std::runtime_error("task failed");
                              }),
                 std::runtime_error);
    // Many callers at once share the helpers and all finish.
    std::vector<std::thread> callers;
    std::atomic<long> total{0};
    for (int t = 0; t < 6; ++t)
        callers.emplace_back([&] { parallel_for(200, 4, [&](size_t i) { total += static_cast<long>(i); }); });
    for (auto &c : callers) c.join();
    // Each caller adds 0 + 1 + ... + 199 = 19900, so six of them reach 119400. The joins above
    // come first so that no caller is still adding when the total is read.
    EXPECT_EQ(total.load(), 6L * 199 * 200 / 2);
}

}  // namespace
}  // namespace docmill::models
