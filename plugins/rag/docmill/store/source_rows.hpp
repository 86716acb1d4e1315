// A document's rows by its owner and stored path (`user_id`, `source`): the
// look-up of its chunks' timestamps and the replacement of its whole version
// in one transaction. Both serve the batch ingestion beside
// PostgreSQLWrapper::add; both throw on failure and leave the table as it was.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "plugins/rag/docmill/store/postgresql_wrapper.hpp"

namespace docmill::store {

struct SourceChunk {
    int64_t id = 0;  // the table's own key
    std::string user_id;
    std::string source;
    common::Value timestamp;  // the metadata's "timestamp", null when it has none
};

// Every chunk stored for one of the (user_id, source) pairs, in one statement
// served by the (user_id, source) index.
std::vector<SourceChunk> source_chunks(PostgreSQLWrapper &store,
                                       const std::vector<std::pair<std::string, std::string>> &keys);

struct SourceRow {
    int64_t chunk_index = 0;
    std::string chunk_text;
    std::vector<double> embedding;
    std::optional<std::vector<double>> image_embedding;
    std::string filename;
    std::optional<std::string> modification_date;
    common::Value metadata;
};

// One transaction: every row of (user_id, source) removed, then `rows`
// written under `doc_prefix` + "_chunk_" + chunk_index. When another owner's
// rows hold those ids, `owner_prefix` names them instead. Throws when the
// transaction did not commit; nothing changed then.
void replace_source_rows(PostgreSQLWrapper &store, const std::string &user_id, const std::string &source,
                         const std::string &doc_prefix, const std::string &owner_prefix,
                         const std::vector<SourceRow> &rows);

}  // namespace docmill::store
