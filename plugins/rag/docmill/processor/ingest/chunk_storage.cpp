// Chunk storage and document registration, in the document's one transaction
// (see DocumentTransaction in run.hpp): the "save" status as each chunk is
// prepared; the rows of up to ROWS_PER_STATEMENT chunks in one multi-row
// statement under a savepoint (a batch the server refuses is written again
// row by row under a savepoint each, so a bad chunk fails alone), each row
// with its embedding marker, a full batch sent without waiting so that the
// server writes it while the next chunks are prepared; then per chunk its
// stored line, the knowledge-graph feed and its report; once after the last
// chunk, the removal of the previous version, the document's row in
// chat_documents and the commit.
//
// A stored chunk is one row (chunk_row): a field added to the row is added
// there and to store::EmbeddingRow.
#include <sys/stat.h>

#include <set>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/pg/call_scope.hpp"
#include "plugins/rag/docmill/processor/doc_status.hpp"
#include "plugins/rag/docmill/processor/ingest/graph_feed.hpp"
#include "plugins/rag/docmill/processor/ingest/run.hpp"
#include "plugins/rag/docmill/processor/ingest/stored_path.hpp"
#include "plugins/rag/docmill/processor/ingest/timings.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/store/embedding_markers.hpp"
#include "plugins/rag/docmill/store/embedding_rows.hpp"
#include "plugins/rag/docmill/store/source_rows.hpp"

namespace docmill::ingest {

namespace pg = common::pg;
using common::pg::CallScope;

namespace {

// Rows per multi-row statement: past a few dozen rows a round trip's share of
// the cost is small, and a refused batch costs its rows written again one by one.
constexpr size_t ROWS_PER_STATEMENT = 64;

// Rows of the document that another writer (the batch ingestion, say)
// committed after change detection read the previous version.
const char *const OTHER_ROWS =
    "SELECT id FROM document_embeddings WHERE user_id = %s AND source = %s AND doc_id <> ALL(%s::text[])";
const char *const REMOVE_ROWS = "DELETE FROM document_embeddings WHERE id = ANY(%s::bigint[]) AND user_id = %s";
const char *const MARK_KEPT =
    "UPDATE document_embeddings SET metadata = metadata || jsonb_build_object('kept_chunks', %s::bigint) "
    "WHERE doc_id = %s AND chunk_index = %s";

pg::Param text_or_null(const std::optional<std::string> &s) { return s ? pg::Param(pg::Text(*s)) : pg::Null{}; }

docmill::store::EmbeddingRow chunk_row(const Run &run, const FileValues &file, const PreparedChunk &c,
                                       const std::string &abs_path, bool with_image) {
    docmill::store::EmbeddingRow row;
    row.doc_id = pg::Text(c.doc_id);
    row.filename = pg::Text(c.source_name);
    row.chunk_index = c.i;
    row.chunk_text = pg::Text(c.chunk_text);
    row.embedding = c.embedding;
    if (with_image) row.image_embedding = *c.image_embedding;
    row.user_id = pg::Text(run.owner);
    row.source = pg::Text(abs_path);
    row.modification_date = text_or_null(file.modification_date_val);
    row.metadata = pg::json_param(c.metadata);
    return row;
}

// The document's absolute path as its rows and locks name it.
std::string stored_abs_path(const Run &run) { return stored_path_text(common::paths::abspath(run.file_path)); }

bool connection_gone(const docmill::store::ConnPtr &conn) { return !conn || conn->closed() != 0; }

bool with_image(const PreparedChunk &c) { return c.image_embedding && !c.image_embedding->empty(); }

// Opens the document's transaction: its connection, the lock on the
// document's identity (and on the owner's file name, which the registration
// writes), and whether the store keeps embedding markers.
void open_transaction(Run &run, const std::string &abs_path) {
    if (run.tx.conn) return;
    auto conn = run.store->get_connection();
    run.tx.conn = conn;
    std::vector<pg::Statement> statements = docmill::store::document_lock_statements(run.owner, abs_path);
    statements.push_back({docmill::store::EMBEDDING_MARKERS_PRESENT, {}});
    std::vector<pg::Result> results = conn->execute_pipeline(statements);
    const pg::Result &present = results.back();
    run.tx.markers = !present.rows.empty() && present.rows[0][0] && *present.rows[0][0] == "t";
    if (!run.tx.markers) run.tx.markers = docmill::store::create_embedding_markers(*conn);
}

// The statements that write `rows` (all with an image vector, or all
// without): one multi-row upsert, then their markers.
// In a batch the upsert fails unless it stored every row (a row whose key
// another owner's document holds is left alone by the upsert), so that the
// batch is undone and written again row by row.
std::vector<pg::Statement> row_statements(const Run &run, const FileValues &file, const std::string &abs_path,
                                          const std::vector<const PreparedChunk *> &rows, bool batch) {
    std::vector<pg::Statement> out;
    if (rows.empty()) return out;
    const bool image = with_image(*rows.front());
    std::vector<docmill::store::EmbeddingRow> written;
    for (const PreparedChunk *c : rows) written.push_back(chunk_row(run, file, *c, abs_path, image));
    // The row of another owner is never taken over: the chunk then fails.
    out.push_back(
        docmill::store::insert_rows_statement(std::move(written), docmill::store::RowConflict::REPLACE_OWN, batch));
    if (run.tx.markers) {
        // A row's marker is replaced with the row: the new vector's, or none.
        std::vector<std::pair<docmill::store::ChunkKey, std::string>> marked;
        std::vector<docmill::store::ChunkKey> unmarked;
        for (const PreparedChunk *c : rows) {
            docmill::store::ChunkKey key{c->doc_id, c->i};
            if (c->plain_model)
                marked.emplace_back(std::move(key), *c->plain_model);
            else
                unmarked.push_back(std::move(key));
        }
        for (auto &st : docmill::store::marker_statements(run.owner, marked, unmarked)) out.push_back(std::move(st));
    }
    return out;
}

struct WriteFailure {
    std::string error;
    bool logged_before = false;  // the connection was lost at an earlier chunk
};

std::string savepoint_of(size_t rows) { return rows > 1 ? "chunks" : "chunk"; }

// The statements of write_rows, the transaction opened first; `upsert_at` is
// where the (last) upsert stands among them.
std::vector<pg::Statement> write_statements(Run &run, const FileValues &file, const std::string &abs_path,
                                            const std::vector<const PreparedChunk *> &rows, size_t &upsert_at) {
    open_transaction(run, abs_path);
    const std::string savepoint = savepoint_of(rows.size());
    std::vector<const PreparedChunk *> groups[2];
    for (const PreparedChunk *c : rows) groups[with_image(*c) ? 1 : 0].push_back(c);
    std::vector<pg::Statement> statements{{"SAVEPOINT " + savepoint, {}}};
    upsert_at = 0;
    for (const auto &group : groups) {
        std::vector<pg::Statement> part = row_statements(run, file, abs_path, group, rows.size() > 1);
        if (part.empty()) continue;
        upsert_at = statements.size();
        for (auto &st : part) statements.push_back(std::move(st));
    }
    statements.push_back({"RELEASE SAVEPOINT " + savepoint, {}});
    return statements;
}

// A write that failed: taken back to its savepoint when the server refused it.
WriteFailure write_failure(Run &run, const std::exception &e, const std::string &savepoint) {
    const std::string error = error_text(e);
    if (connection_gone(run.tx.conn)) {
        CallScope::record(error, false);
    } else if (run.tx.conn->transaction_status() == pg::TxStatus::IN_ERROR) {
        // The server refused a row: back to before the write. (A row refused
        // before anything was sent, such as a text with a NUL, left nothing to undo.)
        try {
            run.tx.conn->execute_pipeline(
                {{"ROLLBACK TO SAVEPOINT " + savepoint, {}}, {"RELEASE SAVEPOINT " + savepoint, {}}});
        } catch (const std::exception &again) {
            CallScope::record(error_text(again), false);
        }
    }
    return WriteFailure{error, false};
}

// Writes `rows` (several: a batch under the savepoint "chunks"; one: under
// "chunk") and their markers; nullopt when every row was stored. A refused
// write is rolled back to its savepoint; a lost transaction ends the call's
// database work, so the chunks after it fail at once.
std::optional<WriteFailure> write_rows(Run &run, const FileValues &file, const std::string &abs_path,
                                       const std::vector<const PreparedChunk *> &rows) {
    if (auto ended = CallScope::failure()) return WriteFailure{*ended, true};
    try {
        size_t upsert_at = 0;
        std::vector<pg::Statement> statements = write_statements(run, file, abs_path, rows, upsert_at);
        std::vector<pg::Result> results = run.tx.conn->execute_pipeline(statements);
        if (rows.size() == 1 && (upsert_at >= results.size() || results[upsert_at].rowcount != 1))
            throw common::DatabaseError("the chunk's id is held by another owner's document");
        return std::nullopt;
    } catch (const std::exception &e) {
        return write_failure(run, e, savepoint_of(rows.size()));
    }
}

void feed_graph(Run &run, const PreparedChunk &c) {
    GraphFeedChunk feed;
    feed.i = c.i;
    feed.chunk_text = c.chunk_text;
    feed.metadata = &c.metadata;
    feed.source_name = c.source_name;
    feed.file_path = stored_path_text(run.file_path);
    feed.owner = run.owner;
    feed.settings = &run.settings;
    feed.temp_settings = &run.args.temp_settings;
    run_graph_feed(feed, run.deps.graph_feed);
}

// Reports `chunks` after their batch was written (`failure` when it was not:
// then, unless the call's database work ended, each is written again alone, so
// a bad chunk fails alone): each chunk's stored line, knowledge-graph feed and
// report, or its failure entry, in chunk order.
void report_batch(Run &run, const FileValues &file, const std::vector<PreparedChunk> &chunks,
                  std::optional<WriteFailure> failure) {
    const std::string abs_path = stored_abs_path(run);
    std::vector<std::optional<WriteFailure>> failures(chunks.size());
    {
        ScopedTimer timer(Phase::STORAGE);
        if (failure && chunks.size() > 1 && !CallScope::failure()) {
            for (size_t k = 0; k < chunks.size(); ++k) failures[k] = write_rows(run, file, abs_path, {&chunks[k]});
        } else if (failure) {
            // Lost with the batch (or before it): the first chunk tells why, the others fail with it.
            failures.assign(chunks.size(), WriteFailure{failure->error, true});
            failures[0]->logged_before = failure->logged_before;
        }
    }
    for (size_t k = 0; k < chunks.size(); ++k) {
        const PreparedChunk &c = chunks[k];
        const std::string idx = std::to_string(c.i);
        if (const auto &f = failures[k]) {
            if (!f->logged_before) logger().error("  청크 " + idx + ": PostgreSQL 저장 실패: " + f->error);
            record_chunk_failure(run, c.i, c.total_chunks, "PostgreSQL 저장 실패: " + f->error);
            continue;
        }
        run.tx.written.emplace_back(c.doc_id, c.i);
        logger().info("  청크 " + idx +
                      (with_image(c) ? ": PostgreSQL 저장 완료 (이미지 임베딩 포함)" : ": PostgreSQL 저장 완료"));
        feed_graph(run, c);
        report_chunk(run, c);
    }
}

// Reads the outcome of the batch send_batch sent, then reports its chunks.
void collect_batch(Run &run, const FileValues &file) {
    if (run.tx.sent.empty()) return;
    std::vector<PreparedChunk> chunks = std::move(run.tx.sent);
    run.tx.sent.clear();
    std::optional<WriteFailure> failure;
    {
        ScopedTimer timer(Phase::STORAGE);
        try {
            run.tx.conn->collect_pipeline();
        } catch (const std::exception &e) {
            failure = write_failure(run, e, savepoint_of(chunks.size()));
        }
    }
    report_batch(run, file, chunks, std::move(failure));
}

// Sends the waiting chunks as one batch and returns without waiting for the
// server, which writes them while the next chunks are prepared; the next
// hand-off (collect_batch) reads the outcome. A batch that cannot be sent is
// handled at once, as a written one that failed.
void send_batch(Run &run, const FileValues &file) {
    collect_batch(run, file);
    std::vector<PreparedChunk> chunks = std::move(run.tx.pending);
    run.tx.pending.clear();
    std::vector<const PreparedChunk *> rows;
    for (const auto &c : chunks) rows.push_back(&c);
    std::optional<WriteFailure> failure;
    {
        ScopedTimer timer(Phase::STORAGE);
        if (auto ended = CallScope::failure()) {
            failure = WriteFailure{*ended, true};
        } else {
            try {
                size_t upsert_at = 0;
                run.tx.conn->send_pipeline(write_statements(run, file, stored_abs_path(run), rows, upsert_at));
                run.tx.sent = std::move(chunks);
                return;
            } catch (const std::exception &e) {
                failure = write_failure(run, e, savepoint_of(rows.size()));
            }
        }
    }
    report_batch(run, file, chunks, std::move(failure));
}

}  // namespace

void register_document(pg::Connection &conn, const std::string &owner, const std::string &file_path) {
    docmill::store::Registration r;
    const std::string abs_path = common::paths::abspath(file_path);
    r.filepath = stored_path_text(abs_path);
    r.filename = common::paths::basename(r.filepath);
    r.mimetype = media_type_of(r.filename);
    struct stat st {};
    r.filesize = ::stat(abs_path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    docmill::store::register_document(conn, owner, r);
}

void store_chunk(Run &run, const FileValues &file, PreparedChunk c) {
    const Value progress = chunk_progress(c.i, c.total_chunks);
    run.status("save", "DB 저장 중", &progress);
    // The transaction (its connection and the document's lock) opens with the
    // first chunk to store, as if its row were written now.
    if (!run.tx.conn && !CallScope::failure()) {
        try {
            ScopedTimer timer(Phase::STORAGE);
            open_transaction(run, stored_abs_path(run));
        } catch (const std::exception &e) {
            const std::string error = error_text(e);
            logger().error("  청크 " + std::to_string(c.i) + ": PostgreSQL 저장 실패: " + error);
            if (connection_gone(run.tx.conn)) CallScope::record(error, false);
            throw common::DatabaseError("PostgreSQL 저장 실패: " + error);
        }
    }
    run.tx.pending.push_back(std::move(c));
    if (run.tx.pending.size() >= ROWS_PER_STATEMENT) send_batch(run, file);
}

void flush_chunks(Run &run, const FileValues &file) {
    collect_batch(run, file);
    if (run.tx.pending.empty()) return;
    std::vector<PreparedChunk> chunks = std::move(run.tx.pending);
    run.tx.pending.clear();
    std::optional<WriteFailure> failure;
    {
        ScopedTimer timer(Phase::STORAGE);
        std::vector<const PreparedChunk *> rows;
        for (const auto &c : chunks) rows.push_back(&c);
        failure = write_rows(run, file, stored_abs_path(run), rows);
    }
    report_batch(run, file, chunks, std::move(failure));
}

namespace {

// Nothing of this version was kept: every chunk that looked stored failed.
void fail_written(Run &run, const std::string &error) {
    for (const auto &written : run.tx.written)
        record_chunk_failure(run, written.second, static_cast<int64_t>(run.chunks.size()),
                             "PostgreSQL 저장 실패: " + error);
    run.successful_chunks = 0;
    run.tx.written.clear();
}

}  // namespace

void commit_document(Run &run) {
    DocumentTransaction &tx = run.tx;
    // Nothing of the new version stored: the previous one stays as it was.
    if (tx.written.empty()) return;
    const auto ended = CallScope::failure();
    if (ended || !tx.conn) {
        fail_written(run, ended.value_or("the connection was lost"));
        return;
    }
    ScopedTimer timer(Phase::STORAGE);
    const std::string base = common::paths::basename(run.file_path);
    // The file found gone or replaced under the document's locks (a removal
    // set it aside meanwhile): nothing of this version is kept.
    bool in_place = true;
    try {
        std::set<std::pair<std::string, int64_t>> written(tx.written.begin(), tx.written.end());
        std::vector<int64_t> stale;
        for (const auto &row : tx.previous)
            if (!written.count({row.doc_id, row.chunk_index})) stale.push_back(row.id);
        // One set of rows per document, whichever entry point wrote the others.
        pg::TextArray ids;
        for (const auto &w : tx.written) ids.items.emplace_back(w.first);
        pg::Result others =
            tx.conn->execute(OTHER_ROWS, {pg::Text(run.owner), pg::Text(stored_abs_path(run)), std::move(ids)});
        std::set<int64_t> known(stale.begin(), stale.end());
        for (size_t r = 0; r < others.rows.size(); ++r) {
            const int64_t id = others.value(r, 0).get<int64_t>();
            if (known.insert(id).second) stale.push_back(id);
        }
        // The previous version goes as a whole: its rows under the new version's
        // keys were overwritten above, the rest are removed here.
        if (!tx.previous.empty())
            logger().info("Deleting " + std::to_string(tx.previous.size()) + " existing chunks for file: " + base);
        if (!stale.empty()) {
            std::vector<pg::Statement> removal;
            if (tx.markers) removal.push_back(docmill::store::unmark_rows_statement(stale));
            removal.push_back({REMOVE_ROWS, {stale, pg::Text(run.owner)}});
            tx.conn->execute_pipeline(removal);
        }
        // A document whose chunks the quality gate thinned records how many it
        // keeps, so the next run can tell it is whole.
        if (tx.gate_skipped > 0) {
            const auto &last = tx.written.back();
            tx.conn->execute(MARK_KEPT, {static_cast<int64_t>(run.chunks.size()) - tx.gate_skipped,
                                         pg::Text(last.first), last.second});
        }
        {
            try {
                tx.conn->execute_plain("SAVEPOINT registration");
                register_document(*tx.conn, run.owner, run.file_path);
                tx.conn->execute_plain("RELEASE SAVEPOINT registration");
                logger().info("  chat_documents 테이블 저장 완료 - " + base + " (사용자: " + run.owner + ")");
            } catch (const std::exception &e) {
                logger().error("  chat_documents 테이블 저장 실패 - " + base + ": " + error_text(e));
                if (connection_gone(tx.conn)) throw;
                tx.conn->execute_plain("ROLLBACK TO SAVEPOINT registration");
            }
        }
        in_place = docmill::store::file_in_place(run.read_file);
        if (in_place) tx.conn->commit();
    } catch (const std::exception &e) {
        const std::string error = error_text(e);
        logger().error("  PostgreSQL 커밋 실패 - " + base + ": " + error);
        CallScope::record(error, false);
        fail_written(run, error);
    }
    // The transaction goes back uncommitted with its connection; the call ends with the error.
    if (!in_place) throw common::RuntimeError(docmill::store::file_gone_message());
}

void release_document(Run &run) {
    if (!run.tx.conn) return;
    auto conn = std::move(run.tx.conn);
    run.tx.conn = nullptr;
    try {
        run.store->return_connection(conn);
    } catch (const std::exception &) {
        // The hand-back already drops a dead connection.
    }
}

}  // namespace docmill::ingest
