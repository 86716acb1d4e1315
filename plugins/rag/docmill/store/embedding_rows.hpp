// The one statement that writes rows of document_embeddings: every writer
// (the collection's add, ingestion, the page routes, a document's new version)
// builds its INSERT here, so the table's columns and conflict rules are
// spelled once.
#pragma once

#include <optional>
#include <vector>

#include "common/pg/connection.hpp"

namespace docmill::store {

// A row as its writer gives it. The image vector's column is written only
// when the row has one: a row without it leaves the stored image vector of
// the row it replaces in place.
struct EmbeddingRow {
    common::pg::Param doc_id;
    common::pg::Param filename;
    common::pg::Param chunk_index;
    common::pg::Param chunk_text;
    common::pg::Param embedding;
    std::optional<common::pg::Param> image_embedding;
    common::pg::Param user_id;
    common::pg::Param source;
    common::pg::Param modification_date;
    common::pg::Param metadata;
};

// What a row does whose key (doc_id, chunk_index) another row already holds.
enum class RowConflict {
    FAIL,         // the statement fails
    REPLACE,      // the row takes the key over, every written column replaced
    REPLACE_OWN,  // as REPLACE when the held row has the same owner (user_id);
                  // another owner's row stays as it is and the row is not written
};

// One INSERT of `rows`, all with an image vector or all without (ValueError
// otherwise, and for no rows). Its row count is the rows written. With
// `every_row` it fails instead (division by zero) unless it wrote every row,
// so that the transaction can be taken back to before it.
common::pg::Statement insert_rows_statement(std::vector<EmbeddingRow> rows, RowConflict conflict,
                                            bool every_row = false);

}  // namespace docmill::store
