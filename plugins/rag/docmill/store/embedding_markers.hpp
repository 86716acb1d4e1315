// Markers on stored chunk vectors: which rows of document_embeddings hold the
// plain embedding of exactly their chunk_text by one of docmill's models
// (named by its cross-process identity), so that a search may take the stored
// vector instead of embedding the text again.
//
// The markers live in docmill's own table beside the platform's, created on
// first use. A marker also records digests of the text and of the vector as
// they were stored, and a lookup uses it only while the row still holds
// exactly those: a row rewritten, removed or replaced by another writer (with
// or without its marker) is never taken for marked. The table therefore needs
// no foreign key into the platform's table (which would stop a plain TRUNCATE
// of document_embeddings); docmill's own writes replace or remove the markers
// of the rows they replace or remove, in the same transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/pg/connection.hpp"

namespace docmill::store {

// The statement that tells whether the markers' table exists (one boolean),
// to send with other statements in one round trip.
extern const char *const EMBEDDING_MARKERS_PRESENT;

// Creates the table inside the caller's transaction, under a savepoint of its
// own; false (with the transaction as it was) when the table cannot be made,
// e.g. without the right to create tables. Throws only when the connection fails.
bool create_embedding_markers(common::pg::Connection &conn);

// A stored chunk row by its key.
struct ChunkKey {
    std::string doc_id;
    int64_t chunk_index = 0;
};

// Statements that mark the rows of `owner` with these keys as the plain
// embeddings of `model` (replacing any marker they had), and that remove the
// markers of the rows of `owner` with these keys. Empty key lists give no statement.
std::vector<common::pg::Statement> marker_statements(const std::string &owner,
                                                     const std::vector<std::pair<ChunkKey, std::string>> &marked,
                                                     const std::vector<ChunkKey> &unmarked);

// Removes the markers of these rows (by the table's own key).
common::pg::Statement unmark_rows_statement(const std::vector<int64_t> &ids);

// The stored vector of each text when some row holds exactly that text with a
// marker of `model` whose digests still match the row; nullopt elsewhere. One
// statement; throws on failure (a missing table included).
std::vector<std::optional<std::vector<float>>> marked_embeddings(common::pg::Connection &conn, const std::string &model,
                                                                 const std::vector<std::string_view> &texts);

}  // namespace docmill::store
