/*
 * Loads a sentence-transformer folder into an embedder and turns texts into vectors with it.
 * Loading reads the configurations, builds the encoder from the weights, loads the tokenizer, and
 * only then settles the length limit and normalisation, because the identity string is derived
 * from both. Embedding tokenises the texts, groups them into passes by token count, runs the
 * encoder on each group and pools the states. The embedder is handed out as const once loading is
 * done.
 */
#include "plugins/rag/docmill/models/sentence_embedder.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>

#include "common/digest.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/models/pooling.hpp"

namespace docmill::models {
namespace {

// Tokens per encoder pass: large enough to keep the matrix products efficient,
// small enough that the activations of a pass stay within tens of megabytes.
constexpr size_t TOKENS_PER_PASS = 4096;

// Incremented before use, so ids start at 1 and differ between instances in this process; a load
// that fails afterwards leaves a gap.
std::atomic<uint64_t> g_loaded{0};

// Name, size and modification time of every file below `folder` (links
// followed, two levels deep: the sentence-transformer modules sit in
// sub-folders), sorted by name.
void describe_files(const std::string &folder, const std::string &prefix, int depth, std::vector<std::string> &out) {
    auto entries = common::paths::list_folder(folder);
    if (!entries) return;
    for (const auto &e : *entries) {
        const std::string path = common::paths::join(folder, e.name);
        struct stat st {};
        // Entries that cannot be examined, such as dangling links, are left out rather than
        // failing the load.
        if (::stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // Hidden folders are skipped, but hidden files are still listed. Starting at depth 2,
            // files at a/b/file are included and the folder a/b/c is not entered.
            if (depth > 0 && e.name[0] != '.') describe_files(path, prefix + e.name + "/", depth - 1, out);
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        out.push_back(prefix + e.name + "\t" + std::to_string(st.st_size) + "\t" + std::to_string(st.st_mtim.tv_sec) +
                      "." + std::to_string(st.st_mtim.tv_nsec));
    }
}

// Hashes file metadata, not contents: rewriting or touching a file changes the identity, and so
// does another normalisation or length limit for the same folder.
std::string files_identity(const std::string &folder, bool normalize, size_t max_seq_length) {
    std::vector<std::string> files;
    describe_files(folder, "", 2, files);
    // Makes the hash independent of the order in which folders are listed.
    std::sort(files.begin(), files.end());
    std::string text = std::string(normalize ? "normalized" : "raw") + "\n" + std::to_string(max_seq_length) + "\n";
    for (const auto &f : files) text += f + "\n";
    return folder + "#" + common::md5::hexdigest(text);
}

}  // namespace

std::shared_ptr<const SentenceEmbedder> SentenceEmbedder::load(const std::string &folder, bool normalize) {
    if (!common::paths::isdir(folder)) throw common::NotFoundError("model folder not found: " + folder);
    auto m = std::shared_ptr<SentenceEmbedder>(new SentenceEmbedder());
    m->folder_ = folder;
    m->instance_id_ = ++g_loaded;
    m->sentence_ = read_sentence_config(folder);
    const std::string &dir = m->sentence_.transformer_dir;
    EncoderConfig config = read_encoder_config(dir);

    const std::string weights_path = common::paths::join(dir, "model.safetensors");
    if (!common::paths::isfile(weights_path)) {
        // Reports the first of these formats found, so the user learns why a folder that does have
        // weights is refused.
        for (const char *pickled : {"pytorch_model.bin", "model.ckpt", "tf_model.h5", "flax_model.msgpack"})
            if (common::paths::exists(common::paths::join(dir, pickled)))
                throw common::ValueError(std::string("model folder has weights only as ") + pickled +
                                         "; only model.safetensors is loaded");
        throw common::NotFoundError("model.safetensors not found in " + dir);
    }
    auto weights = SafetensorsFile::open(weights_path);
    m->encoder_ = std::make_unique<BertEncoder>(config, *weights);
    m->tokenizer_ = Tokenizer::load(dir);
    // Ids beyond the model's vocabulary would have no row in its embedding table; a smaller
    // tokenizer is fine.
    if (m->tokenizer_->vocab_size() > config.vocab_size)
        throw common::ValueError("tokenizer has more tokens than the model's vocabulary");

    // The encoder's positions are the upper bound. The tokenizer's own limit counts only when the
    // sentence configuration has none: positions 512, configuration 256 and tokenizer 128 give
    // 256.
    size_t limit = m->encoder_->max_positions();
    if (m->sentence_.max_seq_length)
        limit = std::min(limit, *m->sentence_.max_seq_length);
    else if (auto t = m->tokenizer_->model_max_length())
        limit = std::min(limit, *t);
    // At least one place must remain for text: with 2 special tokens a limit of 2 is refused and 3
    // is accepted.
    if (limit <= m->tokenizer_->special_tokens_count())
        throw common::ValueError("maximum sequence length is too small");
    m->max_seq_length_ = limit;
    // A normalising module in the folder wins: passing false cannot switch it off.
    m->normalize_ = normalize || m->sentence_.normalize_module;
    m->identity_ = files_identity(common::paths::abspath(folder), m->normalize_, m->max_seq_length_);
    return m;
}

size_t SentenceEmbedder::dimension() const {
    return pooled_dimension(sentence_.pooling, encoder_->config().hidden_size);
}

std::vector<int32_t> SentenceEmbedder::token_ids(std::string_view text) const {
    return tokenizer_->encode(text, max_seq_length_, sentence_.do_lower_case ? &common::text::lower : nullptr);
}

std::vector<std::vector<float>> SentenceEmbedder::embed(const std::vector<std::string> &texts, int threads) const {
    // The views borrow from texts, which outlives this call.
    return embed_views(std::vector<std::string_view>(texts.begin(), texts.end()), threads);
}

std::vector<std::vector<float>> SentenceEmbedder::embed_views(const std::vector<std::string_view> &texts,
                                                              int threads) const {
    std::vector<std::vector<int32_t>> ids(texts.size());
    // Everything is tokenised first, on the calling thread, so that passes can be sized by real
    // token counts; threads is passed on to the encoder only.
    for (size_t i = 0; i < texts.size(); ++i) ids[i] = token_ids(texts[i]);
    std::vector<std::vector<float>> out;
    out.reserve(texts.size());
    size_t begin = 0;
    while (begin < ids.size()) {
        size_t end = begin, tokens = 0;
        // The first text is taken whatever its length, so each round advances. Lengths 3000, 1000
        // and 200 give one pass of 4000 tokens, and the third text opens the next because 4200
        // exceeds the limit.
        while (end < ids.size() && (end == begin || tokens + ids[end].size() <= TOKENS_PER_PASS))
            tokens += ids[end++].size();
        // Moves the token lists out of ids; the emptied entries lie before the next begin and are
        // not read again.
        std::vector<std::vector<int32_t>> batch(std::make_move_iterator(ids.begin() + static_cast<ptrdiff_t>(begin)),
                                                std::make_move_iterator(ids.begin() + static_cast<ptrdiff_t>(end)));
        std::vector<blocks::Span> spans;
        std::vector<float> states = encoder_->forward(batch, spans, threads);
        auto vectors = pool(states, spans, encoder_->config().hidden_size, sentence_.pooling, normalize_);
        // Passes run front to back and are appended, which keeps the vectors in the order of the
        // texts.
        for (auto &v : vectors) out.push_back(std::move(v));
        begin = end;
    }
    return out;
}

}  // namespace docmill::models
