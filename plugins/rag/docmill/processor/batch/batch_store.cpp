// The batch store over the shared PostgreSQLWrapper (store/source_rows.hpp).
#include "common/errors.hpp"
#include "plugins/rag/docmill/processor/batch/batch_ingest.hpp"
#include "plugins/rag/docmill/store/source_rows.hpp"

namespace docmill::batch {

store::PostgreSQLWrapper &WrapperBatchStore::wrapper() {
    if (!wrapper_) wrapper_ = bind_();
    if (!wrapper_) throw common::RuntimeError("the store is not available");
    return *wrapper_;
}

std::vector<StoredChunk> WrapperBatchStore::stored_chunks(
    const std::vector<std::pair<std::string, std::string>> &keys) {
    std::vector<StoredChunk> out;
    for (auto &c : store::source_chunks(wrapper(), keys)) {
        StoredChunk s;
        s.owner = std::move(c.user_id);
        s.source = std::move(c.source);
        s.id = c.id;
        s.timestamp = std::move(c.timestamp);
        out.push_back(std::move(s));
    }
    return out;
}

void WrapperBatchStore::replace_file(const std::string &owner, const std::string &source, const std::string &file_id,
                                     const std::string &owner_file_id, const std::vector<ChunkRow> &rows) {
    std::vector<store::SourceRow> out;
    out.reserve(rows.size());
    for (const ChunkRow &row : rows) {
        store::SourceRow r;
        r.chunk_index = row.chunk_index;
        r.chunk_text = row.chunk_text;
        r.embedding = row.embedding;
        r.image_embedding = row.image_embedding;
        r.filename = common::get_or(row.metadata, "filename", "unknown").get<std::string>();
        if (const common::Value *d = common::member(row.metadata, "modification_date"); d && d->is_string())
            r.modification_date = d->get<std::string>();
        r.metadata = row.metadata;
        out.push_back(std::move(r));
    }
    store::replace_source_rows(wrapper(), owner, source, file_id, owner_file_id, out);
}

}  // namespace docmill::batch
