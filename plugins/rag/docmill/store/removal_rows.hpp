// The rows of documents by their stored sources, for the removal of a group
// of documents and for the settling of removals that were interrupted: one
// lookup and one deletion, whatever the number of documents.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/errors.hpp"
#include "plugins/rag/docmill/store/source_rows.hpp"

namespace docmill::store {

class PostgreSQLWrapper;

// Of `sources` (documents' own stored sources), those whose documents have
// rows of `owner` (nullopt: of any owner) in `library`, in one lookup: rows
// under the source itself, or under another stored spelling of the library
// (LibrarySpellings), or under one that cannot be told from it, which cannot
// be proved gone. Outside every library (`library` not known), rows under
// the source itself alone. Throws when the lookup failed.
std::set<std::string> sources_with_rows(PostgreSQLWrapper &store, const std::vector<std::string> &sources,
                                        const std::optional<std::string> &owner, const Library &library);

// The connection ended around the commit of a deletion and its rows could
// not be looked up again: whether they went cannot be told now.
struct DeletionOutcomeUnknown : common::RuntimeError {
    using common::RuntimeError::RuntimeError;
};

// `before_commit`, when given, is told a removal transaction's id before its
// COMMIT is sent (for the records of the files set aside); what it throws
// rolls the deletion back.
using BeforeCommit = std::function<void(const std::string &txid)>;

// The locks of a removal of `sources` (absolute paths in their stored form),
// each kind sorted and the kinds in the order a writer of one document takes
// its own in (source by its folder, source by its path's text, document,
// file name): every transaction takes its locks in this one order, so no
// wait goes round in a circle. Without an owner the source's two alone.
std::vector<std::string> removal_lock_keys(const std::optional<std::string> &owner,
                                           const std::vector<std::string> &sources);

// The status of the transaction `txid` ("committed", "aborted", "in
// progress"; nullopt where the server cannot tell, an id too old), asked on a
// connection of its own. Throws when it could not be asked.
std::optional<std::string> transaction_status(PostgreSQLWrapper &store, const std::string &txid);

// A document asked for by one spelling of its path: the part of its stored
// source below the documents root ("/kim/a.txt") and its stored source as
// spelled.
struct SpelledDocument {
    std::string below_root;
    std::string source;
};

// Rows stored under one source for one owner.
struct StoredRows {
    std::string source;
    std::optional<std::string> owner;  // nullopt: not told (a store that cannot)
    bool operator<(const StoredRows &o) const { return std::tie(source, owner) < std::tie(o.source, o.owner); }
    bool operator==(const StoredRows &o) const = default;
};

// The document a stored source (absolute, in its stored form) names in `library`.
SpelledDocument spelled_document(const std::string &source, const Library &library);

// What a stored source found under a document's file name and path below
// the root is to that document, each source's part above that path (its
// prefix) looked at once: its own source; another spelling of the library
// (the prefix is the library's folder, by device and inode); another library
// or none (no folder, or another one: a file there is never this one,
// whatever its inode); or something that cannot be told from the library's
// folder, the error saying why (a look that failed, or a folder of another
// device with the root's inode number, size and change time: a second mount
// passing inode numbers through, such as a FUSE mirror).
class LibrarySpellings {
  public:
    enum Kind { OWN, ROOT, ELSEWHERE, UNTOLD };
    struct Judged {
        Kind kind = ELSEWHERE;
        std::string error;  // of UNTOLD
    };
    LibrarySpellings() = default;
    explicit LibrarySpellings(Library library) : library_(std::move(library)) {}
    Judged of(const SpelledDocument &document, const std::string &source);

  private:
    const Judged &look_at_prefix(const std::string &prefix);
    Library library_;
    std::map<std::string, Judged> prefixes_;
};

// From what a removal's transaction found for each of its documents (its own
// source's rows, and every stored source with its file name and part below
// the root, whatever spelling of the root it begins with; of any owner), the
// sources whose rows to delete.
using JudgeRows = std::function<std::vector<std::string>(const std::vector<std::vector<StoredRows>> &found)>;

// What a removal's lookups ask of the store once and keep for every group:
// whether the reversed source is indexed (which look serves), whether the
// server takes a field counted from the end (PostgreSQL 14), and whether
// the table was ever analyzed (whether the planner's estimates of it say
// anything).
struct StoreShape {
    bool indexed = false;
    bool last_field_from_end = false;
    bool analyzed = false;
};

// A group's removal in one transaction, which first takes the locks
// `lock_keys` in their order (removal_lock_keys: those an ingestion writer of
// each document takes), so it waits for a writer of one of them, a first
// ingestion too; then looks up `documents`' stored rows, so what committed
// meanwhile is seen; deletes the rows of `owner` (nullopt: of every owner)
// of `judge`'s choice of sources and tells `before_commit` the transaction's id. How many rows of each
// source went. Throws when nothing was deleted (what `judge` throws rolls the
// transaction back), and DeletionOutcomeUnknown when that cannot be told:
// where the commit's answer was lost, the transaction's status is asked on
// another connection (committed, aborted, or still in progress, which cannot
// be told yet). A caller bounds `documents`: each takes up to four of the
// server's shared lock slots until the commit. `shape`, when given, keeps
// the store's shape for the removal's later groups (asked where it is empty).
std::map<std::string, int64_t> remove_document_rows(PostgreSQLWrapper &store, const std::vector<std::string> &lock_keys,
                                                    const std::vector<SpelledDocument> &documents,
                                                    const std::optional<std::string> &owner, const JudgeRows &judge,
                                                    const BeforeCommit &before_commit = {},
                                                    std::optional<StoreShape> *shape = nullptr);

}  // namespace docmill::store
