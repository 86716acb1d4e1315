// The GraphContext record of one scored artifact and its Korean context text:
// headline, node and edge counts, up to five key nodes, up to three relations
// and the first lines of the GRAPH_REPORT.md beside the artifact.
#pragma once

#include <cstdint>
#include <string>

#include "plugins/rag/docmill/graph/artifact_files.hpp"

namespace docmill::graph {

struct ScoredArtifact {
    std::string path;        // the artifact file, as text
    std::string job_folder;  // folder below "jobs" (per-document artifacts only)
    const ArtifactView *view = nullptr;
    Value graph_filename;  // per-document artifacts only
    const Value *nodes = nullptr;
    const Value *edges = nullptr;
    int64_t score = 0;
    std::string combined_text;
};

// {job_id, source, file_path, score, content, graph, combined_text, path}.
Value document_context(const ScoredArtifact &artifact, const ArtifactFiles &files);
// The corpus variant; its score is the artifact's plus 10.
Value corpus_context(const ScoredArtifact &artifact, const ArtifactFiles &files);

// The report excerpt beside an artifact: its first 25 lines, trimmed; empty
// when the report is missing or unreadable.
std::string report_excerpt(const std::string &artifact_path, const ArtifactFiles &files);

}  // namespace docmill::graph
