// split_text, the one entry of the chunking engine: settings, the
// chunk-size policy, the strategy dispatch, the default path and the final merge.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "plugins/rag/docmill/chunking/handover.hpp"
#include "plugins/rag/docmill/chunking/records.hpp"

namespace docmill::chunking {

struct SplitTextArgs {
    std::optional<std::string> text;                           // null allowed
    std::optional<std::string> file_ext;                       // with its dot, any case
    std::optional<std::vector<PageItem>> page_texts;           // null, or the page items
    std::optional<std::string> chunking_strategy = "default";  // null: from the settings
};

// What split_text reaches outside itself; every member has a working default.
struct ChunkingServices {
    std::function<common::Value()> settings;   // empty: get_rag_settings()
    const SplitterFactory *factory = nullptr;  // null: the facility
    Handovers handovers = default_handovers();
};

// Runs on the caller's thread and keeps nothing between calls. Errors of steps
// without a fall-back (settings, the standard splitter, unguarded default-path
// steps) are thrown to the caller.
std::vector<ChunkRecord> split_text(const SplitTextArgs &args, const ChunkingServices &services = {});

// The final merge of the default path: small pieces joined by "\n"
// while their total stays below chunk_size // 2; block-marker pieces stand alone.
std::vector<std::string> merge_small_chunks(std::vector<std::string> chunks, int64_t chunk_size);

}  // namespace docmill::chunking
