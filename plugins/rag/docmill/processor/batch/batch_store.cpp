// The batch store over the shared PostgreSQLWrapper (store/source_rows.hpp).
#include "common/errors.hpp"
#include "plugins/rag/docmill/processor/batch/batch_ingest.hpp"
#include "plugins/rag/docmill/store/removal_rows.hpp"

namespace docmill::batch {

// Binds on first use and keeps the result for later calls. When bind_ yields nothing, wrapper_
// stays empty, so this call throws and the next one tries to bind again.
store::PostgreSQLWrapper &WrapperBatchStore::wrapper() {
    if (!wrapper_) wrapper_ = bind_();
    if (!wrapper_) throw common::RuntimeError("the store is not available");
    return *wrapper_;
}

// The store:: qualifier matters in these forwarding methods: without it the name would resolve to
// the member itself. settle_listed_folders reaches this one and transaction_status through
// callbacks.
std::set<std::string> WrapperBatchStore::sources_with_rows(const std::vector<std::string> &sources,
                                                           const std::optional<std::string> &owner,
                                                           const store::Library &library) {
    return store::sources_with_rows(wrapper(), sources, owner, library);
}

std::optional<std::string> WrapperBatchStore::transaction_status(const std::string &txid) {
    return store::transaction_status(wrapper(), txid);
}

// build_index calls this for each distinct owner and path; an exception here, including a failed
// bind, costs only that file its index entry.
ingest::StoredVersion WrapperBatchStore::stored_version(const std::string &owner, const std::string &abs_path) {
    return ingest::read_stored_version(wrapper(), owner, abs_path);
}

// All rows are converted before the store is touched: wrapper() is first called in the last
// statement, so a failure while converting leaves the stored rows as they were. The previous
// version's data and the new rows then go to the store in a single call.
void WrapperBatchStore::replace_file(const FileVersion &version) {
    store::SourceVersion out;
    out.user_id = version.owner;
    out.source = version.source;
    out.previous = version.previous;
    out.registration = version.registration;
    out.read = version.read;
    out.rows.reserve(version.rows.size());
    for (const ChunkRow &row : version.rows) {
        store::SourceRow r;
        r.doc_id = row.doc_id;
        r.chunk_index = row.chunk_index;
        r.chunk_text = row.chunk_text;
        r.embedding = row.embedding;
        r.image_embedding = row.image_embedding;
        // The row's filename and date are taken from its metadata, which is also stored whole;
        // without a filename key the row is filed under "unknown".
        r.filename = common::get_or(row.metadata, "filename", "unknown").get<std::string>();
        // A date that is missing or not a string leaves modification_date at its default.
        if (const common::Value *d = common::member(row.metadata, "modification_date"); d && d->is_string())
            r.modification_date = d->get<std::string>();
        r.metadata = row.metadata;
        out.rows.push_back(std::move(r));
    }
    store::replace_source_version(wrapper(), out);
}

std::vector<store::RowVersion> WrapperBatchStore::row_versions(const std::string &owner, const std::string &source) {
    return store::source_row_versions(wrapper(), owner, source);
}

// before has the type row_versions returns, so a list read there can be handed back here
// unchanged.
int64_t WrapperBatchStore::remove_unrewritten(const std::string &owner, const std::string &source,
                                              const std::vector<store::RowVersion> &before) {
    return store::remove_unrewritten_rows(wrapper(), owner, source, before);
}

}  // namespace docmill::batch
