// The rows of documents by their stored sources, for the removal of a group
// of documents and for the settling of removals that were interrupted: one
// lookup and one deletion, whatever the number of documents.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/errors.hpp"

namespace docmill::store {

class PostgreSQLWrapper;

// Of `sources`, those that have rows of `owner` (nullopt: of any owner), in
// one lookup. Throws when the lookup failed.
std::set<std::string> sources_with_rows(PostgreSQLWrapper &store, const std::vector<std::string> &sources,
                                        const std::optional<std::string> &owner);

// The connection ended around the commit of a deletion and its rows could
// not be looked up again: whether they went cannot be told now.
struct DeletionOutcomeUnknown : common::RuntimeError {
    using common::RuntimeError::RuntimeError;
};

// Deletes every row of `sources` of `owner` (nullopt: of every owner) in one
// transaction, which first takes, in one explicit order, the locks an
// ingestion writer of each of those documents takes: the source's lock,
// which every writer takes whatever owner it writes for, and, with an owner,
// that owner's document and file-name locks. The deletion waits for a writer
// of one of them, a first ingestion too, and deletes what it committed. How
// many rows of each source went. Throws when nothing was deleted, and
// DeletionOutcomeUnknown when that cannot be told: where the commit's answer
// was lost, the transaction's status is asked on another connection
// (committed, aborted, or still in progress, which cannot be told yet).
// A caller bounds `sources`: each takes up to three of the server's shared
// lock slots until the commit.
// `before_commit`, when given, is told the transaction's id before its COMMIT
// is sent (for the records of the files set aside); what it throws rolls the
// deletion back.
using BeforeCommit = std::function<void(const std::string &txid)>;
std::map<std::string, int64_t> delete_source_rows(PostgreSQLWrapper &store, const std::vector<std::string> &sources,
                                                  const std::optional<std::string> &owner,
                                                  const BeforeCommit &before_commit = {});

// The status of the transaction `txid` ("committed", "aborted", "in
// progress"; nullopt where the server cannot tell, an id too old), asked on a
// connection of its own. Throws when it could not be asked.
std::optional<std::string> transaction_status(PostgreSQLWrapper &store, const std::string &txid);

// A document asked for by one spelling of its path: its stored file name and
// the part of its stored source below the documents root ("/kim/a.txt").
struct SpelledDocument {
    std::string filename;
    std::string below_root;
};

// For each of `documents`, the stored sources of rows of `owner` (nullopt: of
// any owner) with its file name whose text ends with its part below the
// root, whatever spelling of the root they begin with; in one lookup.
std::vector<std::vector<std::string>> stored_spellings(PostgreSQLWrapper &store,
                                                       const std::vector<SpelledDocument> &documents,
                                                       const std::optional<std::string> &owner);

}  // namespace docmill::store
