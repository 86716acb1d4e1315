/*
 * Gives texts their embedding vectors with few model calls and keeps the float vectors in a
 * byte-bounded cache. embed_texts narrows a list of unanswered indexes from stage to stage: cache,
 * stored vectors, one batch call, then one call per text. Duplicates are set aside at the start
 * and filled in at the end from their first occurrence. In the cache, a list keeps the order of
 * use and a hash index points into it, so the two must change together, under the same mutex.
 */
#include "plugins/rag/docmill/search/text_embeddings.hpp"

#include <exception>
#include <stdexcept>
#include <unordered_map>

#include "common/env.hpp"
#include "common/text.hpp"

namespace docmill::search {

namespace {

std::string cache_key(const std::string &model, const std::string &text) {
    std::string key;
    key.reserve(model.size() + 1 + text.size());
    key += model;
    key += '\0';  // a model identity never holds NUL, so no two pairs share a key
    key += text;
    return key;
}

std::vector<double> widened(const std::vector<float> &v) { return std::vector<double>(v.begin(), v.end()); }

}  // namespace

// With 4-byte floats, a 10-byte identity, a 100-byte text and 1024 dimensions cost 2 * 111 + 4096
// + 128 = 4446 bytes.
size_t EmbeddingCache::entry_bytes(const std::string &model, const std::string &text, size_t dimension) {
    // Key held twice (list entry and index), vector, list node and index slot.
    return 2 * (model.size() + 1 + text.size()) + dimension * sizeof(float) + 128;
}

std::optional<std::vector<float>> EmbeddingCache::get(const std::string &model, const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (capacity_ == 0) return std::nullopt;
    auto it = index_.find(cache_key(model, text));
    if (it == index_.end()) return std::nullopt;
    // Splicing relinks the node at the front without copying it, and list iterators stay valid, so
    // the index needs no update.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->vector;
}

void EmbeddingCache::put(const std::string &model, const std::string &text, const std::vector<float> &vector) {
    const size_t cost = entry_bytes(model, text, vector.size());
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked before anything is evicted: an entry larger than the whole budget would otherwise
    // push out all the others and still not fit.
    if (cost > capacity_) return;  // also the disabled cache
    std::string key = cache_key(model, text);
    auto it = index_.find(key);
    // Replacing an entry gives back its old charge first; the list node must be read and erased
    // while the index iterator that leads to it is still valid.
    if (it != index_.end()) {
        bytes_ -= it->second->bytes;
        order_.erase(it->second);
        index_.erase(it);
    }
    order_.push_front(Entry{key, vector, cost});
    // The key was copied into the list node above, so it can be moved here; begin() is the new
    // entry because it was just pushed to the front.
    index_.emplace(std::move(key), order_.begin());
    bytes_ += cost;
    // The new entry sits at the front and fits the budget alone, so eviction from the back stops
    // before reaching it.
    evict_locked();
}

// The caller must hold mutex_, which is not recursive. The byte count and the index are updated
// from the last node before it is popped, since its charge and key are gone afterwards.
void EmbeddingCache::evict_locked() {
    while (bytes_ > capacity_ && !order_.empty()) {
        bytes_ -= order_.back().bytes;
        index_.erase(order_.back().key);
        order_.pop_back();
    }
}

void EmbeddingCache::set_capacity(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    capacity_ = bytes;
    evict_locked();
}

size_t EmbeddingCache::capacity() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return capacity_;
}

size_t EmbeddingCache::bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

size_t EmbeddingCache::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_.size();
}

void EmbeddingCache::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    order_.clear();
    index_.clear();
    bytes_ = 0;
}

EmbeddingCache &shared_embedding_cache() {
    // Created once and shared by later calls, while the budget is read again on each call: a value
    // of 64 sets 67108864 bytes, and a lowered value evicts at once.
    static EmbeddingCache cache;
    double mb = DEFAULT_EMBEDDING_CACHE_MB;
    if (std::optional<std::string> raw = common::env::get("DOCMILL_EMBEDDING_CACHE_MB")) {
        // An unreadable value keeps the default; a negative one turns the cache off.
        mb = common::text::try_parse_float(common::text::strip(*raw)).value_or(DEFAULT_EMBEDDING_CACHE_MB);
        // Written as a negation so that NaN, which fails every comparison, also becomes 0 instead
        // of reaching the integer cast.
        if (!(mb >= 0)) mb = 0;
        // The ceiling of 1048576 MB bounds huge or infinite values before the cast to size_t.
        if (mb > 1024 * 1024) mb = 1024 * 1024;
    }
    cache.set_capacity(static_cast<size_t>(mb * 1024 * 1024));
    return cache;
}

std::vector<std::optional<std::vector<double>>> embed_texts(const std::vector<std::string> &texts,
                                                            const TextEmbedder &embedder, EmbeddingCache *cache,
                                                            bool query_first) {
    std::vector<std::optional<std::vector<double>>> out(texts.size());
    // Each distinct text is embedded once, whatever number of candidates share
    // it. The texts are only viewed: a candidate can be a chunk of megabytes.
    std::unordered_map<std::string_view, size_t> first_of;
    std::vector<size_t> missing;  // indexes of first occurrences the cache lacks
    for (size_t i = 0; i < texts.size(); ++i) {
        // emplace leaves an existing key alone, so the map holds the first index: for {q, a, q} it
        // holds q at 0 and a at 1, and index 2 waits for the last loop.
        auto [it, fresh] = first_of.emplace(texts[i], i);
        if (!fresh) continue;
        if (cache) {
            if (std::optional<std::vector<float>> hit = cache->get(embedder.identity, texts[i])) {
                out[i] = widened(*hit);
                continue;
            }
        }
        missing.push_back(i);
    }

    auto keep = [&](size_t i, const std::vector<float> &v) {
        out[i] = widened(v);
        if (cache) cache->put(embedder.identity, texts[i], v);
    };
    auto fail = [&](const std::exception &e) {
        if (embedder.on_failure) embedder.on_failure(e.what());
    };

    if (!missing.empty() && embedder.stored) {
        std::vector<std::string_view> wanted;
        wanted.reserve(missing.size());
        for (size_t i : missing) wanted.push_back(texts[i]);
        std::vector<std::optional<std::vector<float>>> found = embedder.stored(wanted);
        std::vector<size_t> still;
        for (size_t k = 0; k < missing.size(); ++k) {
            // A short answer or an empty vector counts as not found, so the text goes on to the
            // model.
            if (k < found.size() && found[k] && !found[k]->empty())
                keep(missing[k], *found[k]);
            else
                still.push_back(missing[k]);
        }
        // The order is kept, so a missing query at index 0 is still the first one tried below.
        missing = std::move(still);
    }

    if (!missing.empty()) {
        std::vector<std::string_view> batch;
        batch.reserve(missing.size());
        for (size_t i : missing) batch.push_back(texts[i]);
        bool done = false;
        try {
            std::vector<std::vector<float>> vectors = embedder.embed_batch(batch);
            // With another number of vectors there is no telling which belongs to which text, so
            // the result is dropped and the texts are sent one by one.
            if (vectors.size() == batch.size()) {
                for (size_t k = 0; k < missing.size(); ++k) keep(missing[k], vectors[k]);
                done = true;
            }
        } catch (const std::exception &) {
            // Some text of the pass failed: each text on its own tells which.
        }
        if (!done) {
            for (size_t i : missing) {
                try {
                    std::vector<std::vector<float>> one = embedder.embed_batch({std::string_view(texts[i])});
                    // Thrown so that a wrong count takes the same path as a failed call and is
                    // reported through on_failure.
                    if (one.size() != 1) throw std::runtime_error("the model returned no embedding");
                    keep(i, one[0]);
                } catch (const std::exception &e) {
                    fail(e);
                    // Index 0 is tried first, so a failed query ends the loop before any candidate
                    // costs a call.
                    if (query_first && i == 0) break;
                }
            }
        }
    }

    if (query_first && !texts.empty() && !out[0]) {
        // Vectors found in the cache or the store are dropped as well, so no text keeps one when
        // the query has none.
        for (auto &v : out) v.reset();
        return out;
    }
    for (size_t i = 0; i < texts.size(); ++i)
        if (!out[i]) {
            // A duplicate takes over its first occurrence's result, even an empty one; a first
            // occurrence that failed finds itself and stays empty.
            size_t first = first_of.at(texts[i]);
            if (first != i) out[i] = out[first];
        }
    return out;
}

}  // namespace docmill::search
