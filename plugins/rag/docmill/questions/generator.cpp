// The generator: construction with its budgets, and the one entry that keys a
// chunk by its MD5, answers from the cache, fits, asks, parses and stores.
#include <exception>

#include "common/digest.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/questions/questions.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::questions {

void PlainLock::lock() {
    std::unique_lock guard(m_);
    cv_.wait(guard, [&] { return !held_; });
    held_ = true;
}

bool PlainLock::try_lock() {
    std::lock_guard guard(m_);
    if (held_) return false;
    held_ = true;
    return true;
}

bool PlainLock::unlock() {
    {
        std::lock_guard guard(m_);
        if (!held_) return false;
        held_ = false;
    }
    cv_.notify_one();
    return true;
}

bool PlainLock::locked() const {
    std::lock_guard guard(m_);
    return held_;
}

Generator::Generator(const ProviderFactory &make_provider, size_t cache_capacity) : capacity_(cache_capacity) {
    if (!make_provider) return;  // no provider class: the defaults, silently
    try {
        provider_ = make_provider();
        max_input_tokens_ = model_token_limit(provider_.get());
        max_text_length_ = safe_text_length(max_input_tokens_);
    } catch (const std::exception &e) {
        Logger::instance().error(std::string("[QuestionEmbedding] AI Provider 초기화 실패: ") + e.what());
        provider_.reset();
        max_input_tokens_ = DEFAULT_INPUT_TOKENS;
        max_text_length_ = NO_PROVIDER_TEXT_LENGTH;
    }
}

std::optional<common::Value> Generator::cached(const std::string &hash) {
    std::lock_guard lock(cache_lock_);
    auto it = index_.find(hash);
    if (it == index_.end()) return std::nullopt;
    Logger::instance().info("[QuestionEmbedding] 캐시된 결과 사용: " + hash.substr(0, 8));
    lru_.splice(lru_.end(), lru_, it->second);  // a hit makes the record the most recent
    return it->second->second;
}

// The cache is bounded: a generator kept for the host's life would otherwise
// grow by one record per distinct chunk for ever.
void Generator::store(const std::string &hash, const common::Value &record) {
    std::lock_guard lock(cache_lock_);
    auto it = index_.find(hash);
    if (it != index_.end()) {
        it->second->second = record;
        lru_.splice(lru_.end(), lru_, it->second);
        return;
    }
    lru_.emplace_back(hash, record);
    index_[hash] = std::prev(lru_.end());
    while (lru_.size() > capacity_) {
        index_.erase(lru_.front().first);
        lru_.pop_front();
    }
}

std::vector<std::pair<std::string, common::Value>> Generator::cache_items() const {
    std::lock_guard lock(cache_lock_);
    return {lru_.begin(), lru_.end()};
}

common::Value Generator::generate(const std::string &chunk_text) {
    const Logger &log = Logger::instance();
    const std::string hash = common::md5::hexdigest(chunk_text);
    try {
        if (auto hit = cached(hash)) return std::move(*hit);
        std::string processed = prepare_chunk_text(chunk_text, max_text_length_);
        if (common::text::strip(processed).empty()) {
            log.info("[QuestionEmbedding] 처리된 텍스트가 비어있음, 기본 추출 방식 사용");
            return fallback_extraction(chunk_text, hash);
        }
        if (!provider_) {
            log.info("[QuestionEmbedding] AI Provider 없음, 기본 추출 방식 사용");
            return fallback_extraction(chunk_text, hash);
        }
        std::optional<std::string> response = call_structured(provider_.get(), extraction_prompt(processed));
        if (response && !response->empty()) {
            common::Value result = parse_structured_response(*response, hash);
            store(hash, result);
            log.info("[QuestionEmbedding] 구조적 생성 완료 - 질문: " + std::to_string(result["questions"].size()) +
                     "개, 키워드: " + std::to_string(result["keywords"].size()) + "개");
            return result;
        }
        log.info("[QuestionEmbedding] AI 서비스 실패, 기본 키워드 추출 사용");
        return fallback_extraction(chunk_text, hash);
    } catch (const std::exception &e) {
        log.error(std::string("[QuestionEmbedding] 질문/키워드 생성 실패: ") + e.what());
        return fallback_extraction(chunk_text, hash);
    }
}

}  // namespace docmill::questions
