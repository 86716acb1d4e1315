// Encoder throughput against the matrix products it is made of, in one run.
//
//   embed_gemm_rate MODEL_FOLDER THREADS BATCH SEQ_LEN [ROUNDS]
//
// Times one forward pass of BATCH sequences of SEQ_LEN tokens, then the same
// products (every linear layer and both attention products per sequence and
// head) as bare sgemm calls through the BLAS wrapper, split over THREADS the
// way the encoder splits them. Prints one JSON line.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/timing.hpp"
#include "plugins/rag/docmill/models/bert_encoder.hpp"
#include "plugins/rag/docmill/models/blas.hpp"
#include "plugins/rag/docmill/models/encoder_blocks.hpp"
#include "plugins/rag/docmill/models/model_config.hpp"
#include "plugins/rag/docmill/models/parallel.hpp"
#include "plugins/rag/docmill/models/safetensors.hpp"

using namespace docmill::models;

int main(int argc, char **argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s MODEL_FOLDER THREADS BATCH SEQ_LEN [ROUNDS]\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const int threads = std::atoi(argv[2]);
    const size_t batch = std::strtoul(argv[3], nullptr, 10), seq = std::strtoul(argv[4], nullptr, 10);
    const int rounds = argc > 5 ? std::atoi(argv[5]) : 5;

    EncoderConfig cfg = read_encoder_config(folder);
    auto weights = SafetensorsFile::open(folder + "/model.safetensors");
    BertEncoder encoder(cfg, *weights);
    std::vector<std::vector<int32_t>> ids(batch, std::vector<int32_t>(seq));
    for (size_t b = 0; b < batch; ++b)
        for (size_t i = 0; i < seq; ++i)
            ids[b][i] = static_cast<int32_t>(4 + (b * 131 + i * 17) % (cfg.vocab_size - 5));

    const size_t H = cfg.hidden_size, I = cfg.intermediate_size, T = batch * seq, heads = cfg.num_heads, d = H / heads;
    const double linear_flops = 2.0 * T * (4.0 * H * H + 2.0 * H * I) * cfg.num_layers;
    const double attention_flops = 2.0 * 2.0 * batch * heads * seq * seq * d * cfg.num_layers;
    const double flops = linear_flops + attention_flops;

    std::vector<blocks::Span> spans;
    double encoder_s = bench::warm_best_seconds(rounds, [&] { encoder.forward(ids, spans, threads); });

    // The same products with nothing around them.
    std::vector<float> x(T * std::max(H, I), 0.01f), y(T * std::max(H, I));
    std::vector<float> w(std::max(H * H, H * I), 0.01f), scores(seq * seq * static_cast<size_t>(std::max(1, threads)));
    std::vector<float> qkv(T * H, 0.01f), ctx(T * H);
    double sgemm_s = bench::warm_best_seconds(rounds, [&] {
        for (size_t l = 0; l < cfg.num_layers; ++l) {
            for (int k = 0; k < 4; ++k)
                blocks::linear(T, H, {{x.data(), w.data(), nullptr, y.data(), H, false}}, cfg.activation, threads);
            blocks::linear(T, H, {{x.data(), w.data(), nullptr, y.data(), I, false}}, cfg.activation, threads);
            blocks::linear(T, I, {{x.data(), w.data(), nullptr, y.data(), H, false}}, cfg.activation, threads);
            parallel_for(batch * heads, threads, [&](size_t task) {
                thread_local std::vector<float> s;
                s.resize(seq * seq);
                const size_t b = task / heads, h = task % heads;
                const float *base = qkv.data() + b * seq * H + h * d;
                blas::gemm_nt(seq, seq, d, 1.0f, base, H, base, H, 0.0f, s.data(), seq);
                blas::gemm_nn(seq, d, seq, 1.0f, s.data(), seq, base, H, 0.0f, ctx.data() + b * seq * H + h * d, H);
            });
        }
    });
    std::printf(
        "{\"threads\": %d, \"batch\": %zu, \"seq\": %zu, \"encoder_s\": %.6f, \"encoder_gflops\": %.2f, "
        "\"sgemm_s\": %.6f, \"sgemm_gflops\": %.2f, \"ratio\": %.3f, \"core\": \"%s\"}\n",
        threads, batch, seq, encoder_s, flops / encoder_s / 1e9, sgemm_s, flops / sgemm_s / 1e9, sgemm_s / encoder_s,
        blas::core_name().c_str());
    return 0;
}
