// get_rag_settings: the RagSettings record (57 keys), built afresh on every call
// from defaults, ~/.morvo/morvo.conf, the environment and the rag_mode profile.
#pragma once

#include "common/json.hpp"

namespace docmill {

constexpr const char *RERIROVA_DEFAULT_MODE = "async";
constexpr int RERIROVA_DEFAULT_CHUNK_SIZE = 1800;
constexpr int RERIROVA_DEFAULT_CHUNK_OVERLAP = 120;
constexpr int RERIROVA_DEFAULT_RETRY_LIMIT = 2;

// Throws common::ValueError when a number key's source text is not a number.
common::Value get_rag_settings();

}  // namespace docmill
