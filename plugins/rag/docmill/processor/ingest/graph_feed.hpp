// The per-chunk knowledge-graph feed: after a chunk's row is committed, the
// chunk is offered to the knowledge graph of its owner when the switch is on.
#pragma once

#include <optional>
#include <string>

#include "plugins/rag/docmill/processor/ingest/ingest.hpp"

namespace docmill::ingest {

struct GraphFeedChunk {
    int64_t i = 0;
    std::string chunk_text;
    const Value *metadata = nullptr;  // the chunk's stored metadata
    std::string source_name;
    std::string file_path;  // as passed
    std::string owner;
    const Value *settings = nullptr;                      // current settings
    const std::optional<Value> *temp_settings = nullptr;  // the caller's temporary settings
};

// Decides the switch for one chunk and writes its decision lines.
bool graph_feed_enabled(int64_t i, const Value &settings, const std::optional<Value> &temp_settings);

// The map the graph processor receives for one chunk.
Value graph_doc_input(const GraphFeedChunk &chunk);

// The whole feed for one chunk; never throws (its failures are logged).
void run_graph_feed(const GraphFeedChunk &chunk, GraphFeed *graph);

// The feed's end of one document (its deferred detection); never throws.
void finish_graph_feed(const std::string &owner, GraphFeed *graph);

}  // namespace docmill::ingest
