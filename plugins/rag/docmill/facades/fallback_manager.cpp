/*
 * Limits how often a failing handler is tried for one error type and context map, and builds the
 * records that describe this state. handle_error counts the attempt, runs the handler through the
 * port, and then returns its outcome, asks the port for another round or gives back an error to
 * raise. The counter lives behind the port and is removed only when a handler returns.
 */
#include "plugins/rag/docmill/facades/fallback_manager.hpp"

namespace docmill::facades {

const std::vector<const char *> BASE_ERROR_TYPES = {"embedding_failure", "image_model_failure", "processing_failure",
                                                    "database_failure",  "import_failure",      "graphrag_failure"};

const std::vector<const char *> RAG_ERROR_TYPES = {"vector_search_failure", "chunking_failure",
                                                   "question_extraction_failure", "semantic_search_failure",
                                                   "metadata_extraction_failure"};

Outcome outcome(const char *status, const char *fallback, std::vector<OutcomeEntry> more) {
    Outcome out;
    out.reserve(2 + more.size());
    out.push_back(plain("status", status));
    out.push_back(plain("fallback", fallback));
    for (auto &e : more) out.push_back(std::move(e));
    return out;
}

// The identity keeps maps apart: type "import_failure" with identity 4096 gives
// "import_failure_4096".
std::string retry_key(const std::string &error_type, uintptr_t context_identity) {
    return error_type + "_" + std::to_string(context_identity);
}

// With a limit of 3 and a handler that keeps failing, the rounds start at counters 0, 1 and 2, and
// the third returns its failure to raise. The counter stays at 3, so the next call with this key
// is refused before the handler runs. A limit of 0 refuses the first call.
Handled handle_error(ManagerPort &port, FallbackLog &log, const std::string &error_type, const std::string &key,
                     const HostRef &error) {
    const int64_t current = port.counter(key).value_or(0);
    if (current >= port.max_retries()) {
        log.line(Level::error, "최대 재시도 횟수 초과: " + error_type + ", 원본 에러: " + port.text_of(error));
        return {error, true};
    }
    // Counted before the table is read, so an unregistered type uses up its
    // attempts too.
    port.set_counter(key, current + 1);
    Attempt a = port.attempt(error);
    switch (a.kind) {
        case Attempt::Kind::no_handler:
            return {error, true};
        case Attempt::Kind::returned:
            port.remove_counter(key);
            return {a.value, false};
        case Attempt::Kind::failed:
            break;
    }
    // Read again because the handler may have changed the limit while it ran.
    const int64_t limit = port.max_retries();
    log.line(Level::warning, "폴백 전략 실패: " + error_type + ", 재시도: " + std::to_string(current + 1) + "/" +
                                 std::to_string(limit));
    if (current + 1 >= limit) return {a.value, true};
    // The retry is a whole call of the manager's handle_error: it finds the
    // counter one higher and hands the handler this failure as its error.
    return {port.retry(a.value), false};
}

common::Value retry_status(const std::string &error_type, std::optional<int64_t> current, int64_t max_retries) {
    const int64_t c = current.value_or(0);
    common::Value out = common::Value::object();
    out["error_type"] = error_type;
    out["current_retry"] = c;
    out["max_retries"] = max_retries;
    // Clamped at zero: a limit lowered to 3 after 5 counted attempts leaves 0, not -2.
    out["remaining"] = max_retries - c > 0 ? max_retries - c : 0;
    return out;
}

common::Value fallback_statistics(const std::vector<std::string> &table_keys, size_t counters, int64_t max_retries) {
    common::Value out = common::Value::object();
    out["total_strategies"] = table_keys.size();
    out["retry_counts"] = counters;
    out["max_retries"] = max_retries;
    out["strategies"] = table_keys;
    return out;
}

std::string test_error_text(const std::string &error_type) { return "Test error for " + error_type; }

}  // namespace docmill::facades
