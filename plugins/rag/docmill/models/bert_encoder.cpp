/*
 * Runs a BERT-style encoder on the CPU, turning token id sequences into one hidden vector per
 * token. The constructor finds the weight names' prefix and loads the tensors, turning linear
 * weights into the layout the blocks read. forward() lays the tokens of all sequences end to end
 * in one matrix without padding, adds the embeddings, and passes that matrix through the layers in
 * place. Most steps treat rows independently; attention takes the spans that mark where each
 * sequence lies. Scratch buffers belong to the call, and the model's own members are not changed
 * by it.
 */
#include "plugins/rag/docmill/models/bert_encoder.hpp"

#include <algorithm>
#include <memory>

#include "common/errors.hpp"
#include "plugins/rag/docmill/models/parallel.hpp"

namespace docmill::models {
namespace {

// Weight names carry the task head's prefix when a model was saved with one.
std::string find_prefix(const SafetensorsFile &weights) {
    // The first prefix that leads to the word embeddings wins, starting with none; a file holding
    // "bert.embeddings.word_embeddings.weight" gives "bert.", which then goes before every name
    // the constructor loads.
    for (const char *p : {"", "bert.", "roberta.", "model."})
        if (weights.find(std::string(p) + "embeddings.word_embeddings.weight")) return p;
    throw common::ValueError("weights hold no encoder embeddings (embeddings.word_embeddings.weight)");
}

// A linear layer's weight, checked against its [out, in] shape and stored as [in, out].
Tensor linear_weight(const SafetensorsFile &weights, const std::string &name, int64_t out, int64_t in) {
    Tensor w = weights.load(name, {out, in});
    Tensor t = Tensor::owned(
        {in, out}, blocks::transposed(w.data(), static_cast<size_t>(out), static_cast<size_t>(in), available_cores()));
    // Only the transposed copy is read from now on.
    weights.release(name);
    return t;
}

}  // namespace

BertEncoder::BertEncoder(const EncoderConfig &config, const SafetensorsFile &weights) : config_(config) {
    const std::string p = find_prefix(weights);
    const auto H = static_cast<int64_t>(config.hidden_size);
    const auto I = static_cast<int64_t>(config.intermediate_size);
    word_ = weights.load(p + "embeddings.word_embeddings.weight", {static_cast<int64_t>(config.vocab_size), H});
    position_ = weights.load(p + "embeddings.position_embeddings.weight",
                             {static_cast<int64_t>(config.max_position_embeddings), H});
    token_type_ =
        weights.load(p + "embeddings.token_type_embeddings.weight", {static_cast<int64_t>(config.type_vocab_size), H});
    emb_ln_w_ = weights.load(p + "embeddings.LayerNorm.weight", {H});
    emb_ln_b_ = weights.load(p + "embeddings.LayerNorm.bias", {H});
    for (size_t l = 0; l < config.num_layers; ++l) {
        // With the prefix "bert.", layer 0 reads names that begin "bert.encoder.layer.0.".
        const std::string L = p + "encoder.layer." + std::to_string(l) + ".";
        Layer layer;
        layer.q_w = linear_weight(weights, L + "attention.self.query.weight", H, H);
        layer.q_b = weights.load(L + "attention.self.query.bias", {H});
        layer.k_w = linear_weight(weights, L + "attention.self.key.weight", H, H);
        layer.k_b = weights.load(L + "attention.self.key.bias", {H});
        layer.v_w = linear_weight(weights, L + "attention.self.value.weight", H, H);
        layer.v_b = weights.load(L + "attention.self.value.bias", {H});
        layer.o_w = linear_weight(weights, L + "attention.output.dense.weight", H, H);
        layer.o_b = weights.load(L + "attention.output.dense.bias", {H});
        layer.ln1_w = weights.load(L + "attention.output.LayerNorm.weight", {H});
        layer.ln1_b = weights.load(L + "attention.output.LayerNorm.bias", {H});
        layer.i_w = linear_weight(weights, L + "intermediate.dense.weight", I, H);
        layer.i_b = weights.load(L + "intermediate.dense.bias", {I});
        layer.out_w = linear_weight(weights, L + "output.dense.weight", H, I);
        layer.out_b = weights.load(L + "output.dense.bias", {H});
        layer.ln2_w = weights.load(L + "output.LayerNorm.weight", {H});
        layer.ln2_b = weights.load(L + "output.LayerNorm.bias", {H});
        layers_.push_back(std::move(layer));
    }
}

// With 514 position rows and a pad_token_id of 1, the first token takes row 2, which leaves 512
// positions.
size_t BertEncoder::max_positions() const {
    // RoBERTa-style positions count from pad_token_id + 1.
    if (config_.offset_positions)
        return config_.max_position_embeddings - static_cast<size_t>(config_.pad_token_id) - 1;
    return config_.max_position_embeddings;
}

std::vector<float> BertEncoder::forward(const std::vector<std::vector<int32_t>> &sequences,
                                        std::vector<blocks::Span> &spans, int threads) const {
    const size_t H = config_.hidden_size, I = config_.intermediate_size;
    const float eps = static_cast<float>(config_.layer_norm_eps);
    spans.clear();
    size_t total = 0;
    for (const auto &s : sequences) {
        // Checked for each sequence before any embedding is read, so the position lookup below
        // stays within its table.
        if (s.size() > max_positions())
            throw common::ValueError("sequence of " + std::to_string(s.size()) + " tokens exceeds the model's " +
                                     std::to_string(max_positions()) + " positions");
        // Sequences of 3 and 2 tokens give the spans {0, 3} and {3, 2} and a matrix of 5 rows; an
        // empty sequence still gets a span, of length 0, so spans match sequences by index.
        spans.push_back({total, s.size()});
        total += s.size();
    }
    std::vector<float> x(total * H);
    if (total == 0) return x;

    // Embeddings: word + position + token type 0, then LayerNorm.
    std::vector<std::pair<size_t, size_t>> rows;  // (sequence, position)
    // The flat list lets the parallel chunks cut across sequences, so one long sequence is shared
    // among threads as well as many short ones.
    rows.reserve(total);
    for (size_t s = 0; s < sequences.size(); ++s)
        for (size_t i = 0; i < sequences[s].size(); ++i) rows.emplace_back(s, i);
    const size_t chunk = 64;
    // The count rounds up: 150 tokens make 3 tasks, the last covering rows 128 to 149. Each task
    // writes its own rows of x, so they need no lock.
    parallel_for((total + chunk - 1) / chunk, threads, [&](size_t t) {
        const size_t r1 = std::min(total, (t + 1) * chunk);
        for (size_t r = t * chunk; r < r1; ++r) {
            const auto [s, i] = rows[r];
            const int32_t id = sequences[s][i];
            // Must come before the id is used as a row number, as a negative one would turn into a
            // huge offset.
            if (id < 0 || static_cast<size_t>(id) >= config_.vocab_size)
                throw common::ValueError("token id " + std::to_string(id) + " is outside the model's vocabulary");
            // Padding never reaches the encoder, so a RoBERTa position is simply
            // pad_token_id + 1 + index.
            const size_t pos = config_.offset_positions ? static_cast<size_t>(config_.pad_token_id) + 1 + i : i;
            const float *w = word_.data() + static_cast<size_t>(id) * H;
            const float *p = position_.data() + pos * H;
            // Every token has type 0, the first row of the table, so no offset is added.
            const float *tt = token_type_.data();
            float *out = x.data() + r * H;
            for (size_t h = 0; h < H; ++h) out[h] = w[h] + p[h] + tt[h];
        }
    });
    // The two nulls stand where the layers below pass a sublayer's output and its bias; here x is
    // normalised with nothing added.
    blocks::add_layer_norm(x.data(), nullptr, nullptr, total, H, emb_ln_w_.data(), emb_ln_b_.data(), eps, threads);

    // Scratch written in full before it is read: no need to zero it first.
    auto scratch = [](size_t n) { return std::make_unique_for_overwrite<float[]>(n); };
    // Sized for all rows at once and shared by the layers, each of which overwrites what the one
    // before left.
    auto q_buf = scratch(total * H), k_buf = scratch(total * H), v_buf = scratch(total * H);
    auto ctx_buf = scratch(total * H), tmp_buf = scratch(total * H), inter_buf = scratch(total * I);
    float *q = q_buf.get(), *k = k_buf.get(), *v = v_buf.get(), *ctx = ctx_buf.get(), *tmp = tmp_buf.get(),
          *inter = inter_buf.get();
    // The division expects hidden_size to be a multiple of the number of heads.
    const size_t heads = config_.num_heads, head_dim = H / heads;
    for (const Layer &L : layers_) {
        // The three projections read the same x, so one call makes them all before x changes.
        blocks::linear(total, H,
                       {{x.data(), L.q_w.data(), L.q_b.data(), q, H, false},
                        {x.data(), L.k_w.data(), L.k_b.data(), k, H, false},
                        {x.data(), L.v_w.data(), L.v_b.data(), v, H, false}},
                       config_.activation, threads);
        // The spans keep tokens from attending to those of other sequences packed into the same
        // matrix.
        blocks::attention(q, k, v, ctx, spans, heads, head_dim, threads);
        // No bias is given here; it goes to add_layer_norm below, which brings output, bias and
        // the residual x together. The second half of the layer does the same with out_b.
        blocks::linear(total, H, {{ctx, L.o_w.data(), nullptr, tmp, H, false}}, config_.activation, threads);
        blocks::add_layer_norm(x.data(), tmp, L.o_b.data(), total, H, L.ln1_w.data(), L.ln1_b.data(), eps, threads);
        blocks::linear(total, H, {{x.data(), L.i_w.data(), L.i_b.data(), inter, I, true}}, config_.activation, threads);
        // tmp can be used again, as the attention output it held has already gone into x.
        blocks::linear(total, I, {{inter, L.out_w.data(), nullptr, tmp, H, false}}, config_.activation, threads);
        blocks::add_layer_norm(x.data(), tmp, L.out_b.data(), total, H, L.ln2_w.data(), L.ln2_b.data(), eps, threads);
    }
    return x;
}

}  // namespace docmill::models
