// A document's rows by its owner and stored path (`user_id`, `source`): the
// locks every writer of a document takes, its chat_documents registration, the
// replacement of its whole version in one transaction, and the clean-up after
// a page route that stored a new version row by row. Each throws on failure
// and leaves the tables as they were.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/pg/connection.hpp"
#include "plugins/rag/docmill/store/postgresql_wrapper.hpp"
#include "plugins/rag/docmill/store/read_file.hpp"

namespace docmill::store {

// The library a document lies in: the documents root (RAG_DOCS_PATH) as
// spelled and the folder it names, by device and inode. A document's identity
// is that folder and its path below it, so that every spelling of the
// library (the setting behind a link, a bind mount of it, a file named by its
// resolved path) names one document; a file outside the library is named by
// its path.
struct Library {
    std::string abs_root;  // stored text of the root's absolute path; empty: no library
    dev_t dev = 0;
    ino_t ino = 0;
    bool known() const { return !abs_root.empty(); }
};
// The library at `rag_docs_path`; none when it names no folder.
Library library_at(const std::string &rag_docs_path);
// The part of `abs_path` below its first leading folder that is `folder` (by
// device and inode), whichever spelling the path gives it ("/kim/a.txt");
// nullopt when none is. A look at each leading folder.
std::optional<std::string> path_below_folder(const std::string &abs_path, const struct stat &folder);
// The document's path below the library's root ("/kim/a.txt") when `abs_path`
// (absolute, in its stored form) lies in it by text or by a leading folder
// that is the root; nullopt outside it.
std::optional<std::string> path_below_root(const std::string &abs_path, const Library &library);

// The transaction-scoped locks a writer of the document (owner, absolute path
// in its stored form) takes before anything else, in this order: the
// source, whoever owns it (so that a removal of a path waits for an
// ingestion of it under any user id, including a first one that has
// committed nothing yet) by the document's folder's device and inode and its
// name there (its path where the folder cannot be looked at), which every
// process computes alike from the file whatever its settings or spelling of
// the library; the source by its stored path's text, which a folder
// replaced under the document while a writer is at its commit leaves the
// same; the document; then the owner's file name (which names its
// chat_documents row). Two writers of one document, whichever entry point,
// spelling of the library or documents root setting they come with, then
// wait for each other and the second finds the first's rows. Every kind of
// key begins with its own tag, and every process takes them kind by kind,
// each kind's in sorted order (one document's are one a kind), so no two
// processes wait for each other in a circle.
struct DocumentLockKeys {
    std::string source;
    std::string path;
    std::string document;
    std::string name;
};
DocumentLockKeys document_lock_keys(const std::string &owner, const std::string &abs_path);
// The source's two keys alone (by the folder, by the path's text), in that
// order, for a removal of every owner's rows of a path.
std::vector<std::string> source_lock_keys(const std::string &abs_path);
// The writer's locks.
std::vector<common::pg::Statement> document_lock_statements(const std::string &owner, const std::string &abs_path);
// The same locks in the same order, shared: for a writer of one part of a
// document (a page, under its own chunk numbers) that need not wait for
// another such writer, while every writer of the whole document and every
// removal, which take them exclusively, wait for it and it for them.
std::vector<common::pg::Statement> document_shared_lock_statements(const std::string &owner,
                                                                   const std::string &abs_path);

// The chat_documents row of an owner's document (its name and absolute path):
// written, or brought up to date. Every owner's documents have one.
struct Registration {
    std::string filename;  // base name
    std::string filepath;  // absolute
    std::string mimetype;
    int64_t filesize = 0;
};
void register_document(common::pg::Connection &conn, const std::string &owner, const Registration &r);

struct SourceRow {
    std::string doc_id;
    int64_t chunk_index = 0;
    std::string chunk_text;
    std::vector<double> embedding;
    std::optional<std::vector<double>> image_embedding;
    std::string filename;
    std::optional<std::string> modification_date;
    common::Value metadata;
};

// A document's new version.
struct SourceVersion {
    std::string user_id;
    std::string source;                        // absolute path
    std::vector<int64_t> previous;             // rows of its earlier version found before (by any stored path)
    std::optional<Registration> registration;  // written with the rows when given
    std::vector<SourceRow> rows;
    std::optional<ReadFile> read;  // the file the rows were made from, when it must still be there
};

// One transaction: the document's locks, every row of (user_id, source) and
// of `previous` removed, `rows` written, the registration made, and, while the
// file read is still in place (require_file_in_place), committed. Throws when
// it did not commit; nothing changed then.
void replace_source_version(PostgreSQLWrapper &store, const SourceVersion &version);

// The rows of (user_id, source) with their row versions, read before a page
// route stores a new version; after the route, remove_unrewritten_rows
// removes those the route did not write again (the earlier version).
struct RowVersion {
    int64_t id = 0;
    std::string xmin;
};
std::vector<RowVersion> source_row_versions(PostgreSQLWrapper &store, const std::string &user_id,
                                            const std::string &source);
int64_t remove_unrewritten_rows(PostgreSQLWrapper &store, const std::string &user_id, const std::string &source,
                                const std::vector<RowVersion> &before);

}  // namespace docmill::store
