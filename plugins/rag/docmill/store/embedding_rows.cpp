/*
 * Builds one multi-row INSERT for document_embeddings and keeps its text and its bound values in
 * step. COLUMNS sets the order for both: make_insert_sql derives the SQL pieces from it, and
 * insert_rows_statement pushes each row's values in that same order. The first row decides whether
 * the image column takes part, and the later rows must agree. Nothing is sent here; the caller
 * gets a Statement to run.
 */
#include "plugins/rag/docmill/store/embedding_rows.hpp"

#include <string>
#include <utility>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace docmill::store {

namespace pg = common::pg;

namespace {

// The columns a row writes, in the table's order; the image vector's only
// when the row has one. A conflict replaces all but the key.
const char *const COLUMNS[] = {"doc_id",          "filename", "chunk_index", "chunk_text",        "embedding",
                               "image_embedding", "user_id",  "source",      "modification_date", "metadata"};

struct InsertSql {
    std::string head;     // up to VALUES
    std::string row;      // one row's placeholders
    std::string replace;  // the conflict's update
};

InsertSql make_insert_sql(bool image) {
    std::vector<std::string> columns, marks, updates;
    for (const std::string column : COLUMNS) {
        if (column == "image_embedding" && !image) continue;
        columns.push_back(column);
        marks.push_back("%s");
        // The key columns are the conflict target, so the held row already has the new row's
        // values there.
        if (column != "doc_id" && column != "chunk_index") updates.push_back(column + " = EXCLUDED." + column);
    }
    return {"INSERT INTO document_embeddings (" + common::text::join(columns, ", ") + ") VALUES ",
            "(" + common::text::join(marks, ", ") + ")",
            " ON CONFLICT (doc_id, chunk_index) DO UPDATE SET " + common::text::join(updates, ", ")};
}

// Both variants are built once, on the first call, and live as long as the process, so the
// returned reference stays valid.
const InsertSql &insert_sql(bool image) {
    static const InsertSql with_image = make_insert_sql(true), without_image = make_insert_sql(false);
    return image ? with_image : without_image;
}

// A conflict leaves the row of another owner alone: its update does nothing.
const char *const ONLY_OWN = " WHERE document_embeddings.user_id IS NOT DISTINCT FROM EXCLUDED.user_id";

}  // namespace

pg::Statement insert_rows_statement(std::vector<EmbeddingRow> rows, RowConflict conflict, bool every_row) {
    if (rows.empty()) throw common::ValueError("no rows to insert");
    const bool image = rows.front().image_embedding.has_value();
    pg::Statement st;
    if (every_row) st.sql = "WITH written AS (";
    const InsertSql &sql = insert_sql(image);
    st.sql += sql.head;
    // The extra slot is for the row count bound under every_row: 3 rows without images need 3 * 9
    // + 1 = 28.
    st.params.reserve(rows.size() * (image ? 10 : 9) + 1);
    for (size_t k = 0; k < rows.size(); ++k) {
        EmbeddingRow &r = rows[k];
        if (r.image_embedding.has_value() != image)
            throw common::ValueError("rows with and without an image vector in one statement");
        if (k) st.sql += ", ";
        st.sql += sql.row;
        // Placeholders are matched by position, so these pushes must follow COLUMNS. The moves
        // empty the fields but leave rows.size() intact for the count below.
        for (pg::Param *p : {&r.doc_id, &r.filename, &r.chunk_index, &r.chunk_text, &r.embedding})
            st.params.push_back(std::move(*p));
        if (image) st.params.push_back(std::move(*r.image_embedding));
        for (pg::Param *p : {&r.user_id, &r.source, &r.modification_date, &r.metadata})
            st.params.push_back(std::move(*p));
    }
    if (conflict != RowConflict::FAIL) st.sql += sql.replace;
    // IS NOT DISTINCT FROM treats two NULL owners as the same owner, where a plain = would not.
    if (conflict == RowConflict::REPLACE_OWN) st.sql += ONLY_OWN;
    if (every_row) {
        // RETURNING yields only rows inserted or updated. If 3 rows are given and another owner
        // holds the key of one, count(*) is 2, the CASE gives 0 and 1 / 0 fails the statement.
        st.sql += " RETURNING 1) SELECT 1 / (CASE WHEN count(*) = %s THEN 1 ELSE 0 END) FROM written";
        st.params.emplace_back(static_cast<int64_t>(rows.size()));
    }
    return st;
}

}  // namespace docmill::store
