// SQL of a document's rows by owner and stored path; see source_rows.hpp.
#include "plugins/rag/docmill/store/source_rows.hpp"

namespace docmill::store {

namespace pg = common::pg;

namespace {

// One index look-up per pair, whatever else the table holds: the lateral form
// keeps the planner from scanning the whole table to join the pairs.
const char *const SOURCE_CHUNKS =
    "SELECT e.id, e.user_id, e.source, e.metadata -> 'timestamp' "
    "FROM (SELECT DISTINCT * FROM unnest(%s::text[], %s::text[])) AS k(user_id, source) "
    "CROSS JOIN LATERAL (SELECT id, user_id, source, metadata FROM document_embeddings d "
    "WHERE d.user_id = k.user_id AND d.source = k.source) AS e";

// Two writers of one document wait for each other: the second finds the first's rows and replaces them.
const char *const SOURCE_LOCK = "SELECT pg_advisory_xact_lock(hashtextextended(%s, 0))";
const char *const SOURCE_DELETE = "DELETE FROM document_embeddings WHERE user_id = %s AND source = %s";
const char *const IDS_HELD = "SELECT count(*) FROM document_embeddings WHERE doc_id = ANY(%s::text[])";
const char *const INSERT_ROW =
    "INSERT INTO document_embeddings (doc_id, filename, chunk_index, chunk_text, embedding, user_id, source, "
    "modification_date, metadata) VALUES (%s, %s, %s, %s, %s, %s, %s, %s, %s)";
const char *const INSERT_ROW_WITH_IMAGE =
    "INSERT INTO document_embeddings (doc_id, filename, chunk_index, chunk_text, embedding, image_embedding, "
    "user_id, source, modification_date, metadata) VALUES (%s, %s, %s, %s, %s, %s, %s, %s, %s, %s)";

std::string source_row_id(const std::string &prefix, int64_t index) {
    return prefix + "_chunk_" + std::to_string(index);
}

pg::TextArray source_text_array(const std::vector<std::string> &items) {
    pg::TextArray a;
    for (const auto &s : items) a.items.emplace_back(s);
    return a;
}

// The connection goes back on every way out, rolled back unless committed.
struct HeldSourceConnection {
    PostgreSQLWrapper &store;
    ConnPtr conn;
    ~HeldSourceConnection() {
        if (!conn) return;
        try {
            store.return_connection(conn);
        } catch (const std::exception &) {
            // The hand-back already drops a dead connection.
        }
    }
};

}  // namespace

std::vector<SourceChunk> source_chunks(PostgreSQLWrapper &store,
                                       const std::vector<std::pair<std::string, std::string>> &keys) {
    std::vector<SourceChunk> out;
    if (keys.empty()) return out;
    std::vector<std::string> owners, sources;
    for (const auto &[owner, source] : keys) {
        owners.push_back(owner);
        sources.push_back(source);
    }
    HeldSourceConnection held{store, store.get_connection()};
    pg::Result r = held.conn->execute(SOURCE_CHUNKS, {source_text_array(owners), source_text_array(sources)});
    for (size_t row = 0; row < r.rows.size(); ++row) {
        SourceChunk c;
        c.id = r.value(row, 0).get<int64_t>();
        c.user_id = r.rows[row][1].value_or("");
        c.source = r.rows[row][2].value_or("");
        c.timestamp = r.rows[row][3] ? r.value(row, 3) : common::Value(nullptr);
        out.push_back(std::move(c));
    }
    return out;
}

void replace_source_rows(PostgreSQLWrapper &store, const std::string &user_id, const std::string &source,
                         const std::string &doc_prefix, const std::string &owner_prefix,
                         const std::vector<SourceRow> &rows) {
    HeldSourceConnection held{store, store.get_connection()};
    pg::Connection &conn = *held.conn;
    std::vector<std::string> ids;
    for (const SourceRow &row : rows) ids.push_back(source_row_id(doc_prefix, row.chunk_index));
    std::vector<pg::Result> found = conn.execute_pipeline(
        {{SOURCE_LOCK, {pg::Text(common::dumps(common::Value::array({"source", user_id, source})))}},
         {SOURCE_DELETE, {pg::Text(user_id), pg::Text(source)}},
         {IDS_HELD, {source_text_array(ids)}}});
    // What is left under the plain ids after this owner's rows went belongs to
    // another owner's document of the same path.
    const pg::Result &held_ids = found.back();
    const bool taken = !held_ids.rows.empty() && held_ids.rows[0][0] && *held_ids.rows[0][0] != "0";
    const std::string &prefix = taken ? owner_prefix : doc_prefix;
    std::vector<pg::Statement> inserts;
    inserts.reserve(rows.size());
    for (const SourceRow &row : rows) {
        pg::Statement st;
        const bool image = row.image_embedding && !row.image_embedding->empty();
        st.sql = image ? INSERT_ROW_WITH_IMAGE : INSERT_ROW;
        st.params = {pg::Text(source_row_id(prefix, row.chunk_index)), pg::Text(row.filename), row.chunk_index,
                     pg::Text(row.chunk_text), row.embedding};
        if (image) st.params.emplace_back(*row.image_embedding);
        st.params.insert(st.params.end(),
                         {pg::Text(user_id), pg::Text(source),
                          row.modification_date ? pg::Param(pg::Text(*row.modification_date)) : pg::Null{},
                          pg::json_param(row.metadata)});
        inserts.push_back(std::move(st));
    }
    if (inserts.empty())
        conn.commit();
    else
        conn.execute_pipeline(inserts, /*commit_after=*/true);
}

}  // namespace docmill::store
