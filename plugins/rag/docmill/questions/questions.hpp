// Question-based embeddings: a chunk's QuestionRecord (the questions a reader
// might ask about it, its keywords, its topics and the MD5 of its text), from
// the host's language-model provider or, when that cannot be used, from
// character patterns; and the service that embeds a chunk with its questions.
//
// The provider and the embedding model are reached through small ports, so the
// logic runs without the GIL and tests can drive it with doubles; the module
// binding adapts the host's Python objects to them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "plugins/rag/docmill/processor/embedding.hpp"

namespace docmill::questions {

// The provider's `model` as read: none, a text, or a value of another kind.
struct ProviderModel {
    enum class Kind { none, text, other } kind = Kind::none;
    std::string text;       // the name, for Kind::text
    std::string type_name;  // the value's kind, for Kind::other
};

// What `_call_provider` returned: text, none, or a value of another kind.
struct ProviderAnswer {
    enum class Kind { none, text, other } kind = Kind::none;
    std::string text;       // for Kind::text
    std::string type_name;  // for Kind::other
};

class LlmProvider {
  public:
    virtual ~LlmProvider() = default;
    // The provider's current model; throws when it cannot be read.
    virtual ProviderModel model() = 0;
    // _call_provider(messages=, max_tokens=, format=, [schema=,] model=): what
    // it returned. Throws what it raised.
    virtual ProviderAnswer call(const common::Value &messages, int max_tokens, const std::string &format,
                                const common::Value *schema, const std::string &model) = 0;
};

// ---- budget ----
inline constexpr int64_t DEFAULT_INPUT_TOKENS = 4096;
inline constexpr int64_t NO_PROVIDER_TEXT_LENGTH = 8000;
// The input-token budget of the provider's current model (logs its own lines;
// never throws but for an interrupt).
int64_t model_token_limit(LlmProvider *provider);
int64_t safe_text_length(int64_t max_input_tokens);

// ---- fitting ----
// The chunk text cut to `max_text_length` code points, logging each decision.
std::string prepare_chunk_text(const std::string &chunk_text, int64_t max_text_length);

// ---- fallback ----
common::Value fallback_extraction(const std::string &chunk_text, const std::string &chunk_hash);
common::Value empty_record(const std::string &chunk_hash);

// ---- request ----
std::string extraction_prompt(const std::string &chunk_text);
common::Value extraction_schema();
common::Value extraction_messages(const std::string &prompt);
// The answer of the schema-bound request (once more without the schema when it
// fails), or nullopt; logs a failure and never throws but for an interrupt.
std::optional<std::string> call_structured(LlmProvider *provider, const std::string &prompt);

// ---- reply ----
common::Value parse_structured_response(const std::string &response, const std::string &chunk_hash);

// ---- generation ----
inline constexpr size_t CACHE_CAPACITY = 4096;

// A plain, non-reentrant lock that any thread may release, as the host's own
// lock objects behave (std::mutex may only be unlocked by its owner).
class PlainLock {
  public:
    void lock();
    bool try_lock();
    // False when the lock was not held.
    bool unlock();
    bool locked() const;

  private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
};

class Generator {
  public:
    using ProviderFactory = std::function<std::shared_ptr<LlmProvider>()>;
    // An empty factory: the host has no provider class. Never throws but for an interrupt.
    explicit Generator(const ProviderFactory &make_provider, size_t cache_capacity = CACHE_CAPACITY);

    const std::shared_ptr<LlmProvider> &provider() const { return provider_; }
    int64_t max_input_tokens() const { return max_input_tokens_; }
    int64_t max_text_length() const { return max_text_length_; }

    // The QuestionRecord of a chunk (never throws but for an interrupt).
    common::Value generate(const std::string &chunk_text);

    // The cache, least recently used first (a copy taken under the lock).
    std::vector<std::pair<std::string, common::Value>> cache_items() const;
    PlainLock &cache_lock() const { return cache_lock_; }

  private:
    std::optional<common::Value> cached(const std::string &hash);
    void store(const std::string &hash, const common::Value &record);

    std::shared_ptr<LlmProvider> provider_;
    int64_t max_input_tokens_ = DEFAULT_INPUT_TOKENS;
    int64_t max_text_length_ = NO_PROVIDER_TEXT_LENGTH;
    size_t capacity_;
    mutable PlainLock cache_lock_;
    std::list<std::pair<std::string, common::Value>> lru_;  // most recent last
    std::unordered_map<std::string, std::list<std::pair<std::string, common::Value>>::iterator> index_;
};

// ---- service ----
struct Bundle {
    bool ok = false;  // false: the failure bundle (empty lists, the caller's metadata)
    Vector original_embedding;
    std::vector<Vector> question_embeddings;
    common::Value record;  // the QuestionRecord, when ok
};

// create_enhanced_embeddings without its metadata: the binding merges the
// caller's map. Throws only the chunk embedding's error of the failure path.
Bundle create_enhanced_embeddings(EmbeddingModel &model, Generator &generator, const std::string &chunk_text);

}  // namespace docmill::questions
