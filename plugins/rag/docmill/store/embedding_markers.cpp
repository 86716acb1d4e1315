/*
 * Records which model made a stored chunk's embedding, with digests of its text and vector, so
 * that an equal text can reuse the vector later. create_embedding_markers sets up the table,
 * marker_statements and unmark_rows_statement only build statements for the caller to run, and
 * marked_embeddings looks vectors up by text digest. The lookup recomputes both digests from the
 * stored row, so a marker whose row has since changed matches nothing.
 */
#include "plugins/rag/docmill/store/embedding_markers.hpp"

#include <charconv>

#include "common/digest.hpp"
#include "common/errors.hpp"

namespace docmill::store {

namespace pg = common::pg;

namespace {

const char *const CREATE_MARKERS =
    "CREATE TABLE IF NOT EXISTS docmill_embedding_markers (embedding_id bigint PRIMARY KEY, "
    "model_identity text NOT NULL, text_sha256 bytea NOT NULL, vector_sha256 bytea NOT NULL)";
const char *const CREATE_MARKERS_INDEX =
    "CREATE INDEX IF NOT EXISTS docmill_embedding_markers_text ON docmill_embedding_markers (text_sha256)";

// The digests are taken from the row as stored, in the statement that follows
// its write, so they describe exactly what a later lookup compares.
const char *const MARK_ROWS =
    "INSERT INTO docmill_embedding_markers (embedding_id, model_identity, text_sha256, vector_sha256) "
    "SELECT e.id, k.model, sha256(convert_to(e.chunk_text, 'UTF8')), sha256(vector_send(e.embedding)) "
    "FROM unnest(%s::text[], %s::bigint[], %s::text[]) AS k(doc_id, chunk_index, model) "
    "JOIN document_embeddings e ON e.doc_id = k.doc_id AND e.chunk_index = k.chunk_index "
    "WHERE e.user_id = %s AND e.chunk_text IS NOT NULL AND e.embedding IS NOT NULL "
    "ON CONFLICT (embedding_id) DO UPDATE SET model_identity = EXCLUDED.model_identity, "
    "text_sha256 = EXCLUDED.text_sha256, vector_sha256 = EXCLUDED.vector_sha256";
// Finds the ids through document_embeddings, so it must run while those rows still exist; once
// they are deleted it matches nothing. UNMARK_IDS needs only the ids.
const char *const UNMARK_KEYS =
    "DELETE FROM docmill_embedding_markers m USING document_embeddings e, "
    "unnest(%s::text[], %s::bigint[]) AS k(doc_id, chunk_index) "
    "WHERE m.embedding_id = e.id AND e.doc_id = k.doc_id AND e.chunk_index = k.chunk_index AND e.user_id = %s";
const char *const UNMARK_IDS = "DELETE FROM docmill_embedding_markers WHERE embedding_id = ANY(%s::bigint[])";

// One row per text that has a usable marker: the text's position (from 1) and
// the vector. Texts are named by their SHA-256 (hex): a candidate can be a
// whole stored file of megabytes, which the row's own digest then checks
// without the text crossing the connection.
const char *const MARKED_VECTORS =
    "SELECT q.i, s.embedding::text FROM unnest(%s::text[]) WITH ORDINALITY AS q(h, i) "
    "CROSS JOIN LATERAL (SELECT e.embedding FROM docmill_embedding_markers m "
    "JOIN document_embeddings e ON e.id = m.embedding_id "
    "WHERE m.text_sha256 = decode(q.h, 'hex') AND m.model_identity = %s "
    "AND sha256(convert_to(e.chunk_text, 'UTF8')) = m.text_sha256 "
    "AND m.vector_sha256 = sha256(vector_send(e.embedding)) LIMIT 1) AS s";

// pgvector's text form: "[x,y,...]", each component a float4 written to read back as itself.
std::vector<float> parse_vector_text(const std::string &text) {
    // "[1,2.5]" gives {1, 2.5} and "[]" gives an empty vector.
    if (text.size() < 2 || text.front() != '[' || text.back() != ']')
        throw common::ValueError("not a vector: " + text.substr(0, 40));
    std::vector<float> out;
    const char *p = text.data() + 1;
    const char *end = text.data() + text.size() - 1;
    while (p < end) {
        float v = 0;
        // from_chars ignores the locale, so the decimal point is '.' everywhere. It skips no
        // spaces either, so "[1, 2]" throws at the second component.
        auto [next, ec] = std::from_chars(p, end, v);
        if (ec != std::errc()) throw common::ValueError("not a vector component: " + std::string(p, end - p));
        out.push_back(v);
        p = next;
        if (p < end) {
            if (*p != ',') throw common::ValueError("not a vector: " + text.substr(0, 40));
            ++p;
        }
    }
    return out;
}

}  // namespace

// to_regclass yields NULL for a missing table instead of an error, so asking does not abort an
// open transaction.
const char *const EMBEDDING_MARKERS_PRESENT = "SELECT to_regclass('docmill_embedding_markers') IS NOT NULL";

// The savepoint confines a failure: rolling back to it keeps the caller's transaction usable, and
// false reports that the table could not be set up. On a closed connection no rollback is
// possible, so the exception goes on.
bool create_embedding_markers(pg::Connection &conn) {
    try {
        conn.execute_pipeline({{"SAVEPOINT embedding_markers", {}},
                               {CREATE_MARKERS, {}},
                               {CREATE_MARKERS_INDEX, {}},
                               {"RELEASE SAVEPOINT embedding_markers", {}}});
        return true;
    } catch (const std::exception &) {
        if (conn.closed() != 0) throw;
        // No right to create it, or another process creating it at the same moment.
        conn.execute_pipeline(
            {{"ROLLBACK TO SAVEPOINT embedding_markers", {}}, {"RELEASE SAVEPOINT embedding_markers", {}}});
        return false;
    }
}

// An empty list adds no statement. Keys in marked must be distinct, because PostgreSQL refuses an
// ON CONFLICT DO UPDATE that touches the same row twice. Marking comes first, so a key in both
// lists ends unmarked when the statements run in order.
std::vector<pg::Statement> marker_statements(const std::string &owner,
                                             const std::vector<std::pair<ChunkKey, std::string>> &marked,
                                             const std::vector<ChunkKey> &unmarked) {
    std::vector<pg::Statement> out;
    if (!marked.empty()) {
        std::vector<std::string> ids, models;
        std::vector<int64_t> indexes;
        // The arrays are parallel: unnest pairs them by position, so each pass must append to all
        // three.
        for (const auto &[key, model] : marked) {
            ids.push_back(key.doc_id);
            indexes.push_back(key.chunk_index);
            models.push_back(model);
        }
        out.push_back({MARK_ROWS, {pg::text_array(ids), indexes, pg::text_array(models), pg::Text(owner)}});
    }
    if (!unmarked.empty()) {
        std::vector<std::string> ids;
        std::vector<int64_t> indexes;
        for (const auto &key : unmarked) {
            ids.push_back(key.doc_id);
            indexes.push_back(key.chunk_index);
        }
        out.push_back({UNMARK_KEYS, {pg::text_array(ids), indexes, pg::Text(owner)}});
    }
    return out;
}

pg::Statement unmark_rows_statement(const std::vector<int64_t> &ids) { return {UNMARK_IDS, {ids}}; }

std::vector<std::optional<std::vector<float>>> marked_embeddings(pg::Connection &conn, const std::string &model,
                                                                 const std::vector<std::string_view> &texts) {
    // One slot per text, in input order; a text without a usable marker returns no row and stays
    // nullopt.
    std::vector<std::optional<std::vector<float>>> out(texts.size());
    if (texts.empty()) return out;
    pg::TextArray digests;
    digests.items.reserve(texts.size());
    for (const auto &t : texts) digests.items.emplace_back(common::sha256::hexdigest(t));
    std::vector<pg::Result> results =
        conn.execute_pipeline({{MARKED_VECTORS, {std::move(digests), pg::Text(model)}}}, /*commit_after=*/true);
    const pg::Result &res = results.back();
    for (const auto &row : res.rows) {
        if (!row[0] || !row[1]) continue;
        // Positions count from 1, so a row with "3" fills out[2]. Equal texts have separate
        // positions and are each filled.
        const int64_t i = std::stoll(*row[0]);
        if (i < 1 || static_cast<size_t>(i) > texts.size()) continue;
        out[static_cast<size_t>(i - 1)] = parse_vector_text(*row[1]);
    }
    return out;
}

}  // namespace docmill::store
