// Chunk storage and document registration: the "save" status, the collection
// hand-off, the chunk's own upsert (which carries the page's image vector),
// the knowledge-graph feed and, for the first chunk, the document's row in
// chat_documents.
#include <sys/stat.h>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "plugins/rag/docmill/processor/doc_status.hpp"
#include "plugins/rag/docmill/processor/ingest/graph_feed.hpp"
#include "plugins/rag/docmill/processor/ingest/run.hpp"
#include "plugins/rag/docmill/processor/ingest/timings.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::ingest {

namespace pg = common::pg;

namespace {

const char *const UPSERT_WITH_IMAGE =
    "INSERT INTO document_embeddings (doc_id, filename, chunk_index, chunk_text, embedding, image_embedding, user_id, "
    "source, modification_date, metadata) VALUES (%s, %s, %s, %s, %s, %s, %s, %s, %s, %s) "
    "ON CONFLICT (doc_id, chunk_index) DO UPDATE SET filename = EXCLUDED.filename, chunk_text = EXCLUDED.chunk_text, "
    "embedding = EXCLUDED.embedding, image_embedding = EXCLUDED.image_embedding, user_id = EXCLUDED.user_id, "
    "source = EXCLUDED.source, modification_date = EXCLUDED.modification_date, metadata = EXCLUDED.metadata";

const char *const UPSERT_WITHOUT_IMAGE =
    "INSERT INTO document_embeddings (doc_id, filename, chunk_index, chunk_text, embedding, user_id, source, "
    "modification_date, metadata) VALUES (%s, %s, %s, %s, %s, %s, %s, %s, %s) "
    "ON CONFLICT (doc_id, chunk_index) DO UPDATE SET filename = EXCLUDED.filename, chunk_text = EXCLUDED.chunk_text, "
    "embedding = EXCLUDED.embedding, user_id = EXCLUDED.user_id, source = EXCLUDED.source, "
    "modification_date = EXCLUDED.modification_date, metadata = EXCLUDED.metadata";

// Two ingestions of one file for one owner could both find no row and both
// insert; the transaction-scoped lock on (owner, name) orders them without a
// constraint on the platform's table.
const char *const REGISTRATION_LOCK = "SELECT pg_advisory_xact_lock(hashtextextended(%s, 0))";
const char *const REGISTRATION_LOOKUP = "SELECT id FROM chat_documents WHERE user_id = %s AND filename = %s";
const char *const REGISTRATION_INSERT =
    "INSERT INTO chat_documents (user_id, filename, filesize, mimetype, filepath, created_at, updated_at) "
    "VALUES (%s, %s, %s, %s, %s, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)";
const char *const REGISTRATION_UPDATE =
    "UPDATE chat_documents SET filesize = %s, mimetype = %s, filepath = %s, updated_at = CURRENT_TIMESTAMP "
    "WHERE user_id = %s AND filename = %s";

pg::Param text_or_null(const std::optional<std::string> &s) { return s ? pg::Param(pg::Text(*s)) : pg::Null{}; }

docmill::store::AddItem collection_item(const Run &run, const PreparedChunk &c, const std::string &abs_path) {
    docmill::store::AddItem item;
    item.id = pg::Text(c.doc_id);
    item.document = pg::Text(c.chunk_text);
    item.metadata = c.metadata;
    item.filename = pg::Text(c.source_name);
    item.source = pg::Text(c.source_name);
    // The stored path column holds the absolute path, the document's identity.
    item.full_path = pg::Text(abs_path);
    item.chunk_index = c.i;
    item.user_id = pg::Text(run.owner);
    auto date = c.metadata.find("modification_date");
    if (date != c.metadata.end() && date->is_string()) {
        item.date_kind = docmill::store::AddItem::DateKind::OTHER;
        item.date_other = pg::Text(date->get<std::string>());
    }
    item.embedding = c.embedding;
    return item;
}

void register_document(Run &run, pg::Connection &conn, const PreparedChunk &c) {
    const std::string base = c.source_name;
    try {
        struct stat st {};
        const int64_t size = ::stat(run.file_path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
        const std::string mime = media_type_of(base);
        const Value lock_key = Value::array({"chat_documents", run.owner, base});
        conn.execute(REGISTRATION_LOCK, {pg::Text(common::dumps(lock_key))});
        pg::Result existing = conn.execute(REGISTRATION_LOOKUP, {pg::Text(run.owner), pg::Text(base)});
        if (!existing.rows.empty())
            conn.execute(REGISTRATION_UPDATE,
                         {size, pg::Text(mime), pg::Text(run.file_path), pg::Text(run.owner), pg::Text(base)});
        else
            conn.execute(REGISTRATION_INSERT,
                         {pg::Text(run.owner), pg::Text(base), size, pg::Text(mime), pg::Text(run.file_path)});
        conn.commit();
        logger().info("  chat_documents 테이블 저장 완료 - " + base + " (사용자: " + run.owner + ")");
    } catch (const std::exception &e) {
        logger().error("  chat_documents 테이블 저장 실패 - " + base + ": " + error_text(e));
        try {
            conn.rollback();
        } catch (const std::exception &) {
            // The hand-back rolls back again and drops a dead connection.
        }
    }
}

}  // namespace

void store_chunk(Run &run, const FileValues &file, const PreparedChunk &c) {
    const Value progress = chunk_progress(c.i, c.total_chunks);
    run.status("save", "DB 저장 중", &progress);
    ScopedTimer timer(Phase::STORAGE);
    const std::string abs_path = common::paths::abspath(run.file_path);
    const std::string idx = std::to_string(c.i);

    const bool added = run.store->add({collection_item(run, c, abs_path)});

    bool upserted = false;
    std::string storage_error;
    docmill::store::ConnPtr conn;
    bool handed_back = false;
    try {
        auto store = docmill::store::get_global_postgresql();
        conn = store->get_connection();
        const bool with_image = c.image_embedding && !c.image_embedding->empty();
        std::vector<pg::Param> params = {pg::Text(c.doc_id), pg::Text(c.source_name), c.i, pg::Text(c.chunk_text),
                                         c.embedding};
        if (with_image) params.emplace_back(*c.image_embedding);
        params.insert(params.end(), {pg::Text(run.owner), pg::Text(abs_path), text_or_null(file.modification_date_val),
                                     pg::json_param(c.metadata)});
        conn->execute(with_image ? UPSERT_WITH_IMAGE : UPSERT_WITHOUT_IMAGE, params);
        logger().info("  청크 " + idx +
                      (with_image ? ": PostgreSQL 저장 완료 (이미지 임베딩 포함)" : ": PostgreSQL 저장 완료"));
        conn->commit();
        upserted = true;

        GraphFeedChunk feed;
        feed.i = c.i;
        feed.chunk_text = c.chunk_text;
        feed.metadata = &c.metadata;
        feed.source_name = c.source_name;
        feed.file_path = run.file_path;
        feed.owner = run.owner;
        feed.settings = &run.settings;
        feed.temp_settings = &run.args.temp_settings;
        run_graph_feed(feed, run.deps.graph_feed);
        if (c.i == 1 && run.owner != "support" && run.owner != "shared") register_document(run, *conn, c);

        handed_back = true;
        store->return_connection(conn);
    } catch (const std::exception &e) {
        storage_error = error_text(e);
        logger().error("  청크 " + idx + ": PostgreSQL 저장 실패: " + storage_error);
        if (conn && !handed_back) run.store->return_connection(conn);
    }
    // A chunk counts as stored only when one of the two writes committed its row.
    if (!added && !upserted)
        throw common::DatabaseError("PostgreSQL 저장 실패: " +
                                    (storage_error.empty() ? std::string("the chunk was not stored") : storage_error));
}

}  // namespace docmill::ingest
