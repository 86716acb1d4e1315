// Deletion of what one document contributed to its owner's knowledge graph:
// the owner's entities and relationships whose source entries name the
// document (by file name, chunk id, path or slash path), every relationship
// touching a deleted entity, then every community left without members. One
// transaction: all of it, or nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plugins/rag/docmill/graph/graph_store.hpp"

namespace docmill::graph {

// One way a source entry may name the document: equal to `text`, or LIKE it
// (`like`), in which case every character taken from the document source is
// escaped and only the chunk suffix's "_" and "%" are wildcards.
struct SourcePattern {
    std::string text;
    bool like = false;
};

// The four patterns, in order and never deduplicated: the base name, the base
// name's chunk ids ("_chunk_%"), the source as given, the source with every
// backslash turned into "/".
std::vector<SourcePattern> source_patterns(const std::string &document_source);

// `value` with "\", "%" and "_" preceded by "\" (LIKE's default escape).
std::string like_escaped(const std::string &value);

// GraphDeletionCounts.
struct GraphDeletionCounts {
    bool success = false;
    int64_t entities = 0;
    int64_t relationships = 0;
    int64_t communities = 0;
    std::string message;  // the failure's text when not successful

    int64_t total() const { return entities + relationships + communities; }
};

// The message of the error record when no connection could be borrowed.
inline constexpr const char *NO_CONNECTION_MESSAGE = "데이터베이스 연결 실패";
// The message of the error record when no owner was named: nothing is deleted,
// as a bare file name would otherwise reach every user's rows.
inline constexpr const char *NO_OWNER_MESSAGE = "user_id가 지정되지 않아 삭제하지 않았습니다";

// delete_document_graph_data(document_source, user_id). A text holding a NUL
// is common::ValueError; every other failure is the error record (logged), with
// nothing deleted when it came before the commit. A failure after the commit
// (giving the connection back) is logged and the counts are still returned.
GraphDeletionCounts delete_document_graph_data(GraphConnections &port, const std::string &document_source,
                                               const std::optional<std::string> &user_id);

}  // namespace docmill::graph
