// SQL of a document's rows by owner and stored path; see source_rows.hpp.
#include "plugins/rag/docmill/store/source_rows.hpp"

#include <sys/stat.h>

#include "common/file_identity.hpp"
#include "common/paths.hpp"
#include "plugins/rag/docmill/store/embedding_rows.hpp"
#include "plugins/rag/docmill/store/stored_path.hpp"

namespace docmill::store {

namespace pg = common::pg;

namespace {

const char *const DOCUMENT_LOCK = "SELECT pg_advisory_xact_lock(hashtextextended(%s, 0))";
const char *const DOCUMENT_SHARED_LOCK = "SELECT pg_advisory_xact_lock_shared(hashtextextended(%s, 0))";
// A document's row is its owner's, name's and absolute path's: same-named
// files of one owner in two folders each have their own.
const char *const REGISTRATION_LOOKUP =
    "SELECT id FROM chat_documents WHERE user_id = %s AND filename = %s AND filepath = %s";
const char *const REGISTRATION_INSERT =
    "INSERT INTO chat_documents (user_id, filename, filesize, mimetype, filepath, created_at, updated_at) "
    "VALUES (%s, %s, %s, %s, %s, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)";
const char *const REGISTRATION_UPDATE =
    "UPDATE chat_documents SET filesize = %s, mimetype = %s, filepath = %s, updated_at = CURRENT_TIMESTAMP "
    "WHERE user_id = %s AND filename = %s AND filepath = %s";

const char *const SOURCE_DELETE =
    "DELETE FROM document_embeddings WHERE user_id = %s AND (source = %s OR id = ANY(%s::bigint[]))";

const char *const ROW_VERSIONS =
    "SELECT id, xmin::text FROM document_embeddings WHERE user_id = %s AND source = %s ORDER BY id";
// A row the route wrote again has a new row version; one it left is the earlier version's.
const char *const REMOVE_UNREWRITTEN =
    "DELETE FROM document_embeddings d USING unnest(%s::bigint[], %s::text[]) AS k(id, x) "
    "WHERE d.id = k.id AND d.xmin::text = k.x AND d.user_id = %s AND d.source = %s";

}  // namespace

Library library_at(const std::string &rag_docs_path) {
    Library library;
    struct stat st {};
    if (rag_docs_path.empty() || rag_docs_path.find('\0') != std::string::npos ||
        ::stat(rag_docs_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return library;
    library.abs_root = ingest::stored_path_text(common::paths::abspath(rag_docs_path));
    library.dev = st.st_dev;
    library.ino = st.st_ino;
    return library;
}

std::optional<std::string> path_below_root(const std::string &abs_path, const Library &library) {
    if (!library.known()) return std::nullopt;
    const std::string &root = library.abs_root;
    if (root == "/") return abs_path;
    if (abs_path.size() > root.size() && abs_path.starts_with(root) && abs_path[root.size()] == '/')
        return abs_path.substr(root.size());
    // Another spelling of the root: the leading folder that is it, by device
    // and inode (a few looks, only for a path not spelled below the setting).
    struct stat root_st {};
    root_st.st_dev = library.dev;
    root_st.st_ino = library.ino;
    return path_below_folder(abs_path, root_st);
}

std::optional<std::string> path_below_folder(const std::string &abs_path, const struct stat &folder) {
    // Leading folders "/", "/a", "/a/b", ...; the file itself is none.
    for (size_t end = 0; end != std::string::npos; end = abs_path.find('/', end + 1)) {
        struct stat st {};
        if (::stat(end == 0 ? "/" : abs_path.substr(0, end).c_str(), &st) == 0 && common::same_file(st, folder))
            return end == 0 ? abs_path : abs_path.substr(end);
    }
    return std::nullopt;
}

namespace {

// The document as its locks name it, computed from the file alone so that
// every process agrees whatever its settings: its folder by device and
// inode, and its name there. The same through a link, a bind mount or any
// other spelling of the folder, and unchanged while the file is set aside
// within it. A path whose folder cannot be looked at is named by its text.
common::Value identity(const std::string &abs_path) {
    const std::string folder = common::paths::dirname(abs_path);
    struct stat st {};
    if (abs_path.find('\0') == std::string::npos && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return common::Value::array(
            {"folder", std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino), common::paths::basename(abs_path)});
    return abs_path;
}

// The stored path's text: what a folder replaced under the document's name
// (renamed away and a copy renamed in, removed and made again) leaves the
// same, while its device and inode change.
std::string path_key(const std::string &abs_path) { return common::dumps(common::Value::array({"path", abs_path})); }

}  // namespace

std::vector<std::string> source_lock_keys(const std::string &abs_path) {
    return {common::dumps(common::Value::array({"source", identity(abs_path)})), path_key(abs_path)};
}

DocumentLockKeys document_lock_keys(const std::string &owner, const std::string &abs_path) {
    const common::Value id = identity(abs_path);
    return {common::dumps(common::Value::array({"source", id})), path_key(abs_path),
            common::dumps(common::Value::array({"document", owner, id})),
            common::dumps(common::Value::array({"chat_documents", owner, common::paths::basename(abs_path)}))};
}

namespace {

std::vector<pg::Statement> lock_statements(const char *lock, const std::string &owner, const std::string &abs_path) {
    const DocumentLockKeys keys = document_lock_keys(owner, abs_path);
    return {{lock, {pg::Text(keys.source)}},
            {lock, {pg::Text(keys.path)}},
            {lock, {pg::Text(keys.document)}},
            {lock, {pg::Text(keys.name)}}};
}

}  // namespace

std::vector<pg::Statement> document_lock_statements(const std::string &owner, const std::string &abs_path) {
    return lock_statements(DOCUMENT_LOCK, owner, abs_path);
}

std::vector<pg::Statement> document_shared_lock_statements(const std::string &owner, const std::string &abs_path) {
    return lock_statements(DOCUMENT_SHARED_LOCK, owner, abs_path);
}

void register_document(pg::Connection &conn, const std::string &owner, const Registration &r) {
    pg::Result existing =
        conn.execute(REGISTRATION_LOOKUP, {pg::Text(owner), pg::Text(r.filename), pg::Text(r.filepath)});
    if (!existing.rows.empty())
        conn.execute(REGISTRATION_UPDATE, {r.filesize, pg::Text(r.mimetype), pg::Text(r.filepath), pg::Text(owner),
                                           pg::Text(r.filename), pg::Text(r.filepath)});
    else
        conn.execute(REGISTRATION_INSERT,
                     {pg::Text(owner), pg::Text(r.filename), r.filesize, pg::Text(r.mimetype), pg::Text(r.filepath)});
}

void replace_source_version(PostgreSQLWrapper &store, const SourceVersion &v) {
    HeldConnection held{store, store.get_connection()};
    pg::Connection &conn = *held.conn;
    std::vector<pg::Statement> statements = document_lock_statements(v.user_id, v.source);
    statements.push_back({SOURCE_DELETE, {pg::Text(v.user_id), pg::Text(v.source), v.previous}});
    for (const SourceRow &row : v.rows) {
        EmbeddingRow r;
        r.doc_id = pg::Text(row.doc_id);
        r.filename = pg::Text(row.filename);
        r.chunk_index = row.chunk_index;
        r.chunk_text = pg::Text(row.chunk_text);
        r.embedding = row.embedding;
        if (row.image_embedding && !row.image_embedding->empty()) r.image_embedding = *row.image_embedding;
        r.user_id = pg::Text(v.user_id);
        r.source = pg::Text(v.source);
        r.modification_date = row.modification_date ? pg::Param(pg::Text(*row.modification_date)) : pg::Null{};
        r.metadata = pg::json_param(row.metadata);
        statements.push_back(insert_rows_statement({std::move(r)}, RowConflict::FAIL));
    }
    conn.execute_pipeline(statements);
    if (v.registration) register_document(conn, v.user_id, *v.registration);
    if (v.read) require_file_in_place(*v.read);
    conn.commit();
}

std::vector<RowVersion> source_row_versions(PostgreSQLWrapper &store, const std::string &user_id,
                                            const std::string &source) {
    HeldConnection held{store, store.get_connection()};
    pg::Result r = held.conn->execute(ROW_VERSIONS, {pg::Text(user_id), pg::Text(source)});
    held.conn->commit();
    std::vector<RowVersion> out;
    for (size_t row = 0; row < r.rows.size(); ++row)
        out.push_back({r.value(row, 0).get<int64_t>(), r.rows[row][1].value_or("")});
    return out;
}

int64_t remove_unrewritten_rows(PostgreSQLWrapper &store, const std::string &user_id, const std::string &source,
                                const std::vector<RowVersion> &before) {
    if (before.empty()) return 0;
    std::vector<int64_t> ids;
    std::vector<std::string> xmins;
    for (const RowVersion &r : before) {
        ids.push_back(r.id);
        xmins.push_back(r.xmin);
    }
    HeldConnection held{store, store.get_connection()};
    std::vector<pg::Statement> statements = document_lock_statements(user_id, source);
    statements.push_back({REMOVE_UNREWRITTEN, {ids, pg::text_array(xmins), pg::Text(user_id), pg::Text(source)}});
    std::vector<pg::Result> results = held.conn->execute_pipeline(statements, /*commit_after=*/true);
    return results.empty() ? 0 : results.back().rowcount;
}

}  // namespace docmill::store
