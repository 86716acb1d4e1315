// Embeddings of the texts one search compares (the query and its candidates)
// for the text-similarity score: from the process-wide cache, else from the
// vectors the store holds marked as the plain embedding of exactly that text
// by the same model, else one model pass over every text still missing, and
// per-text calls only when that pass fails, so a text that cannot be embedded
// loses its embedding alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace docmill::search {

// Least recently used text embeddings, keyed by the model's identity and the
// exact text, held within a byte budget. Shared by the searches of a process;
// safe from any thread (nothing outside this class runs under its lock).
class EmbeddingCache {
  public:
    explicit EmbeddingCache(size_t capacity_bytes = 0) : capacity_(capacity_bytes) {}
    EmbeddingCache(const EmbeddingCache &) = delete;
    EmbeddingCache &operator=(const EmbeddingCache &) = delete;

    std::optional<std::vector<float>> get(const std::string &model, const std::string &text);
    void put(const std::string &model, const std::string &text, const std::vector<float> &vector);
    // A smaller budget drops the oldest entries at once; 0 empties and disables.
    void set_capacity(size_t bytes);
    size_t capacity() const;
    size_t bytes() const;
    size_t size() const;
    void clear();

    // What one entry is charged: key, vector and bookkeeping.
    static size_t entry_bytes(const std::string &model, const std::string &text, size_t dimension);

  private:
    struct Entry {
        std::string key;
        std::vector<float> vector;
        size_t bytes;
    };
    void evict_locked();
    mutable std::mutex mutex_;
    size_t capacity_;
    size_t bytes_ = 0;
    std::list<Entry> order_;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// The cache of this process, its budget taken from DOCMILL_EMBEDDING_CACHE_MB
// (megabytes, default 32; 0 turns it off) each time it is handed out.
EmbeddingCache &shared_embedding_cache();
inline constexpr double DEFAULT_EMBEDDING_CACHE_MB = 32;

struct TextEmbedder {
    // Identifies the model within this process (another model, or the same
    // folder loaded again, gives another identity).
    std::string identity;
    // Every text in one call, in order; throws when the call fails.
    std::function<std::vector<std::vector<float>>(const std::vector<std::string_view> &)> embed_batch;
    // Called once per text that could not be embedded, with the error's text.
    std::function<void(const std::string &error)> on_failure;
    // Vectors the store already holds for some of the texts (its marked plain
    // embeddings by this model), in order, nullopt where it holds none; asked
    // once, for the texts the cache lacks. Empty: nothing is looked up.
    std::function<std::vector<std::optional<std::vector<float>>>(const std::vector<std::string_view> &)> stored;
};

// The embedding of each text, in order (float values widened to double, as
// the model's list of floats reads); nullopt for a text whose embedding
// failed. When texts[0] is the query and `query_first` is set, a failed query
// embedding leaves every text without one (the similarity then falls back to
// word counts for all of them, asking the model for nothing more).
std::vector<std::optional<std::vector<double>>> embed_texts(const std::vector<std::string> &texts,
                                                            const TextEmbedder &embedder, EmbeddingCache *cache,
                                                            bool query_first);

}  // namespace docmill::search
