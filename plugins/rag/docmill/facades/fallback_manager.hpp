// FallbackManager's own logic: the retry counter of one error type and one
// context map, the dispatch to the handler registered for the error type with
// its retries, and the status and statistics records. The table, the counters
// and max_retries are the host's live objects behind ManagerPort, read afresh
// at every step, because the host may change any of them between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "plugins/rag/docmill/facades/fallback_types.hpp"

namespace docmill::facades {

// The base error types a new manager registers, in table order.
extern const std::vector<const char *> BASE_ERROR_TYPES;
// The five the RAG strategies append, in table order.
extern const std::vector<const char *> RAG_ERROR_TYPES;

// "<error_type>_<identity in decimal digits>".
std::string retry_key(const std::string &error_type, uintptr_t context_identity);

// One handler call: its outcome, or its failure (an ordinary error; an
// interrupt never becomes an Attempt).
struct Attempt {
    enum class Kind { returned, failed, no_handler } kind = Kind::no_handler;
    HostRef value;  // the outcome, or the failure
};

// One handle_error call of one manager for one error type and context map.
class ManagerPort {
  public:
    virtual ~ManagerPort() = default;
    virtual int64_t max_retries() = 0;
    // The counter under `key`, nullopt when there is none.
    virtual std::optional<int64_t> counter(const std::string &key) = 0;
    // Sets the counter; the manager keeps the context map alive while it has one.
    virtual void set_counter(const std::string &key, int64_t value) = 0;
    // Removes the counter if it is still there, and with it the map's reference.
    virtual void remove_counter(const std::string &key) = 0;
    // The handler registered for the error type, called with `error` and the
    // context map; no_handler when the entry is absent or empty.
    virtual Attempt attempt(const HostRef &error) = 0;
    // handle_error of the same manager again, with `failure` as the error.
    virtual HostRef retry(const HostRef &failure) = 0;
    // str(error); its failure propagates.
    virtual std::string text_of(const HostRef &error) = 0;
};

// How a handle_error call ends: the outcome to return, or the error to raise
// (the caller's own, or the handler's last failure).
struct Handled {
    HostRef value;
    bool raise = false;
};

Handled handle_error(ManagerPort &port, FallbackLog &log, const std::string &error_type, const std::string &key,
                     const HostRef &error);

// RetryStatus: error_type, current_retry, max_retries, remaining (never negative).
common::Value retry_status(const std::string &error_type, std::optional<int64_t> current, int64_t max_retries);

// FallbackStatistics of RAGFallbackStrategies: total_strategies, retry_counts,
// max_retries and the table's keys (a snapshot).
common::Value fallback_statistics(const std::vector<std::string> &table_keys, size_t counters, int64_t max_retries);

// The self-test's error text.
std::string test_error_text(const std::string &error_type);

}  // namespace docmill::facades
