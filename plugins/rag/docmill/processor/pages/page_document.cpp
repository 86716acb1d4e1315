/*
 * Holds the prepared rows of one document in memory behind a mutex and later swaps them in for the
 * stored version within a single transaction. Page saves find the object through the thread's
 * current scope and add rows; the commit then takes all of them, sorts them and sends locks,
 * delete and inserts as one pipeline. The file identity read at construction is checked again
 * right before the database commit. A document date is shared through a thread scope in the same
 * way and kept after its first successful read.
 */
#include "plugins/rag/docmill/processor/pages/page_document.hpp"

#include <algorithm>

#include "common/paths.hpp"
#include "common/pg/connection.hpp"
#include "common/pg/params.hpp"
#include "plugins/rag/docmill/processor/ingest/run.hpp"
#include "plugins/rag/docmill/processor/ingest/stored_path.hpp"
#include "plugins/rag/docmill/processor/pages/page_save.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/store/global_store.hpp"
#include "plugins/rag/docmill/store/source_rows.hpp"

namespace docmill::pages {

namespace pg = common::pg;

namespace {

// Every row of the owner's path goes: the page store's rows and any a standard
// run stored under the same path.
const char *const REMOVE_PREVIOUS =
    "DELETE FROM document_embeddings WHERE user_id = %s AND (source = %s OR doc_id = %s)";

}  // namespace

PageDocument::PageDocument(std::string user_id, const std::string &file_path)
    : user_id_(std::move(user_id)), file_path_(file_path), read_(store::read_file_identity(file_path)) {
    // Same derivation as in the page save, so the doc_id compared in `current` matches exactly
    // when owner and normalised path do.
    const PageIdentity id = page_identity(user_id_, file_path_);
    source_ = id.source;
    doc_id_ = id.doc_id;
}

void PageDocument::add(std::vector<GatheredRow> rows) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto &r : rows) rows_.push_back(std::move(r));
}

size_t PageDocument::size() const {
    std::lock_guard<std::mutex> hold(lock_);
    return rows_.size();
}

int64_t PageDocument::commit(int64_t missing) {
    std::vector<GatheredRow> rows;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Taking the rows out here keeps the lock off during the database work. They don't come
        // back after a failure: a second commit then finds nothing and returns 0.
        rows.swap(rows_);
    }
    if (rows.empty()) return 0;
    // Pages stored in any order (worker threads) are written in chunk order.
    std::sort(rows.begin(), rows.end(),
              [](const GatheredRow &a, const GatheredRow &b) { return a.chunk_index < b.chunk_index; });
    // 40 rows with 2 missing give 42; a negative `missing` counts as 0.
    const int64_t total = static_cast<int64_t>(rows.size()) + std::max<int64_t>(missing, 0);
    const std::string filename = ingest::stored_path_text(common::paths::basename(file_path_));

    std::vector<pg::Statement> statements = docmill::store::document_lock_statements(user_id_, source_);
    // Must precede the inserts, which carry the same source and doc_id and would otherwise be
    // deleted again.
    statements.push_back({REMOVE_PREVIOUS, {pg::Text(user_id_), pg::Text(source_), pg::Text(doc_id_)}});
    for (GatheredRow &r : rows) {
        // Replaces the per-page count that the page save put there.
        r.metadata["total_chunks"] = total;
        statements.push_back(page_row_statement(doc_id_, filename, source_, user_id_, r));
    }
    store::WrapperPtr vectorstore = store::get_global_postgresql();
    auto conn = vectorstore->get_connection();
    try {
        conn->execute_pipeline(statements);
        ingest::register_document(*conn, user_id_, file_path_);  // stats the file by its own name
        store::require_file_in_place(read_);
        conn->commit();
    } catch (...) {
        // A failing rollback is swallowed so that the rethrow below still carries the original
        // error.
        try {
            if (!conn->closed()) conn->rollback();
        } catch (const std::exception &) {
            // The hand-back drops a connection that cannot roll back.
        }
        vectorstore->return_connection(conn);
        throw;
    }
    vectorstore->return_connection(conn);
    logger().info("🗄️  문서 저장 완료: " + std::to_string(rows.size()) + "개 청크 (" + filename + ")");
    return static_cast<int64_t>(rows.size());
}

PageDocument *PageDocument::current(const std::string &doc_id) {
    PageDocument *doc = Scope::get();
    return doc && doc->doc_id_ == doc_id ? doc : nullptr;
}

DocumentDate::DocumentDate(const std::string &file_path) : source_(common::paths::abspath(file_path)) {}

std::string DocumentDate::of(const std::string &file_path,
                             const std::function<std::string(const std::string &)> &read) {
    DocumentDate *date = Scope::get();
    if (!date || common::paths::abspath(file_path) != date->source_) return read(file_path);
    std::lock_guard<std::mutex> hold(date->lock_);
    // If `read` throws, the date stays unset and the next caller tries again.
    if (!date->date_) date->date_ = read(file_path);
    return *date->date_;
}

}  // namespace docmill::pages
