// The exchange with the platform's semantic-chunking service: one POST of
// {"text": ...} to the loopback address, bounded in time so a service that
// hangs cannot hold a document forever.
#pragma once

#include <optional>
#include <string>

#include "common/json.hpp"

namespace docmill::chunking {

inline constexpr const char *SEMANTIC_CHUNK_URL = "http://127.0.0.1:5600/semantic-chunk";
inline constexpr long SEMANTIC_CHUNK_CONNECT_TIMEOUT_MS = 2000;
inline constexpr long SEMANTIC_CHUNK_TIMEOUT_MS = 120000;

struct ServiceAnswer {
    long status = 0;
    // The parsed answer, present exactly when the status is 200; always an object.
    std::optional<common::Value> result;
};

// Throws on a transport failure or time-out (the HTTP client's errors) and on a
// status-200 body that is not a JSON object (ValueError). Any other status is
// an answer, returned without its body.
ServiceAnswer post_semantic_chunk(const std::string &text);

// Whether a status-200 answer holds usable chunks: `success` true in the
// Python sense and `chunks` present and not empty.
bool answer_has_chunks(const common::Value &result);

// The chunk texts of an accepted answer; ValueError when `chunks` is not a
// list of texts.
std::vector<std::string> answer_chunks(const common::Value &result);

// Test seam: another address for the service (so that test runs on one
// machine do not meet on the fixed port) and a shorter wait; an empty text and
// 0 restore the fixed address and time-out.
void set_semantic_chunk_url(std::string url, long total_timeout_ms = 0);
std::string semantic_chunk_url();

}  // namespace docmill::chunking
