// Vision-tower throughput against the matrix products it is made of, in one run.
//
//   clip_vision_rate MODEL_FOLDER THREADS BATCH [ROUNDS]
//
// Times the tower (patch projection to visual projection) on BATCH images,
// then the same products (patch projection, every linear layer, both attention
// products per image and head) as bare products split over THREADS the way
// the tower splits them. Prints one JSON line.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/timing.hpp"
#include "plugins/rag/docmill/models/blas.hpp"
#include "plugins/rag/docmill/models/clip_model.hpp"
#include "plugins/rag/docmill/models/encoder_blocks.hpp"
#include "plugins/rag/docmill/models/parallel.hpp"

using namespace docmill::models;

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s MODEL_FOLDER THREADS BATCH [ROUNDS]\n", argv[0]);
        return 2;
    }
    blas::single_threaded();
    const std::string folder = argv[1];
    const int threads = std::atoi(argv[2]);
    const size_t batch = std::strtoul(argv[3], nullptr, 10);
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;

    auto model = ClipModel::load(folder);
    const ClipConfig &c = model->config();
    const size_t S = c.image_size, ps = c.patch_size, grid = S / ps, patches = grid * grid, seq = patches + 1;
    const size_t H = c.vision.hidden_size, I = c.vision.intermediate_size, heads = c.vision.num_heads, d = H / heads;
    const size_t K = 3 * ps * ps, L = c.vision.num_layers;

    std::mt19937 rng(5);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<std::vector<float>> images(batch, std::vector<float>(3 * S * S));
    for (auto &img : images)
        for (auto &v : img) v = dist(rng);
    std::vector<const float *> ptrs;
    for (auto &img : images) ptrs.push_back(img.data());

    const double tower_s = bench::warm_best_seconds(rounds, [&] { model->image_features_batch(ptrs, threads); });

    // The same products on scratch data.
    const size_t T = batch * seq;
    auto filled = [&](size_t n) {
        std::vector<float> v(n);
        for (auto &x : v) x = dist(rng);
        return v;
    };
    auto cols = filled(batch * patches * K), wp = filled(K * H), x = filled(T * H), inter = filled(T * I),
         y = filled(T * std::max(H, I));
    // Weights of their own per layer, as in the tower: at small batches the
    // products stream their weights from memory, and shared ones would stay in cache.
    struct LayerWeights {
        std::vector<float> q, k, v, o, fc1, fc2;
    };
    std::vector<LayerWeights> lw;
    for (size_t l = 0; l < L; ++l)
        lw.push_back({filled(H * H), filled(H * H), filled(H * H), filled(H * H), filled(H * I), filled(I * H)});
    auto q = filled(T * H), k = filled(T * H), v = filled(T * H), ctx = filled(T * H);
    std::vector<blocks::Span> spans;
    for (size_t b = 0; b < batch; ++b) spans.push_back({b * seq, seq});
    const double gemm_s = bench::warm_best_seconds(rounds, [&] {
        blocks::linear(batch * patches, K, {{cols.data(), wp.data(), nullptr, y.data(), H, false}},
                       Activation::QUICK_GELU, threads);
        for (size_t l = 0; l < L; ++l) {
            const LayerWeights &w = lw[l];
            blocks::linear(T, H,
                           {{x.data(), w.q.data(), nullptr, q.data(), H, false},
                            {x.data(), w.k.data(), nullptr, k.data(), H, false},
                            {x.data(), w.v.data(), nullptr, v.data(), H, false}},
                           Activation::QUICK_GELU, threads);
            std::vector<float> scores(seq * seq * heads * batch);
            parallel_for(batch * heads, threads, [&](size_t t) {
                const size_t b = t / heads, h = t % heads;
                float *s = scores.data() + t * seq * seq;
                blas::gemm_nt(seq, seq, d, 1.0f, q.data() + b * seq * H + h * d, H, k.data() + b * seq * H + h * d, H,
                              0.0f, s, seq);
                blas::gemm_nn(seq, d, seq, 1.0f, s, seq, v.data() + b * seq * H + h * d, H, 0.0f,
                              ctx.data() + b * seq * H + h * d, H);
            });
            blocks::linear(T, H, {{ctx.data(), w.o.data(), nullptr, y.data(), H, false}}, Activation::QUICK_GELU,
                           threads);
            blocks::linear(T, H, {{x.data(), w.fc1.data(), nullptr, inter.data(), I, false}}, Activation::QUICK_GELU,
                           threads);
            blocks::linear(T, I, {{inter.data(), w.fc2.data(), nullptr, y.data(), H, false}}, Activation::QUICK_GELU,
                           threads);
        }
    });
    const double flops = 2.0 * batch * patches * K * H +
                         L * (2.0 * T * (4.0 * H * H + 2.0 * H * I) + batch * heads * 4.0 * seq * seq * d);
    std::printf(
        "{\"tower_s\": %.6f, \"gemm_s\": %.6f, \"images_per_s\": %.3f, \"tower_gflops\": %.3f, "
        "\"gemm_gflops\": %.3f}\n",
        tower_s, gemm_s, batch / tower_s, flops / tower_s / 1e9, flops / gemm_s / 1e9);
    return 0;
}
