// Document status records in Redis ("rag:status:<file name>"): one JSON record
// per file name with the latest ingestion step, and the summary of all records
// that the host polls.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/redis/client.hpp"

namespace docmill {

inline constexpr const char *DOC_STATUS_PREFIX = "rag:status:";
inline constexpr const char *INIT_USER_KEY = "rag:init:user_id";

// The stored text of one record: filename, step, step_label (the step when the
// label is absent or empty), timestamp, then `extra` merged in (a key the
// record has keeps its place), as json.dumps with ASCII escapes writes it.
std::string doc_status_json(const common::Value &filename, const std::string &step,
                            const std::optional<std::string> &step_label, const common::Value *extra,
                            std::chrono::system_clock::time_point now);

// The key of a file name: str() of the value, unchanged.
std::string doc_status_key(const common::Value &filename);

// SET of the record, no expiry. Throws common::redis errors (unreachable server,
// refused command) and common errors for an `extra` without a JSON form.
void update_doc_status(const common::Value &filename, const std::string &step,
                       const std::optional<std::string> &step_label = std::nullopt,
                       const common::Value *extra = nullptr,
                       const common::redis::Endpoint &endpoint = common::redis::default_endpoint());

// The same record with a label of any JSON kind, kept as it is (a progress
// message that is a number stays a number); an empty label (null, "", 0,
// false) gives the step. `extra`'s fields are added as update_doc_status adds them.
void update_doc_status_label(const common::Value &filename, const std::string &step, const common::Value &step_label,
                             const common::Value *extra = nullptr,
                             const common::redis::Endpoint &endpoint = common::redis::default_endpoint());

// The extra of a record that names its owner ({"user_id": owner}), or null
// when the owner is not a text: the status summary lists a record to its owner only.
common::Value owner_extra(const common::Value &owner);

// The {"chunk_current", "chunk_total", "progress"} extra of the chunk steps.
common::Value chunk_progress(int64_t current, int64_t total);

// The QueueStatus of already-read values (nullopt: the key vanished before its
// read). A record that cannot be read (not UTF-8, not a JSON object, a file
// name that is not text, no "step") is left out with a log line. A record that
// holds its owner ("user_id") is counted only for that owner.
common::Value summarize_doc_statuses(const std::optional<std::string> &init_user_id,
                                     const std::vector<std::optional<std::string>> &values);

// Reads every record and summarises it; any failure gives
// {"status": "error", "message": text}.
common::Value get_processing_status(const common::redis::Endpoint &endpoint = common::redis::default_endpoint());

}  // namespace docmill
