// The rows of documents by their stored sources, for the removal of a group
// of documents and for the settling of removals that were interrupted: one
// lookup and one deletion, whatever the number of documents.
#pragma once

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

// Deletes every row of `sources` of `owner` (nullopt: of every owner that
// has some) in one transaction, which first takes, in one sorted order, the
// locks an ingestion writer of each of those documents takes: the deletion
// waits for a writer of one of them and deletes what it committed. How many
// rows of each source went. Throws when nothing was deleted, and
// DeletionOutcomeUnknown when that cannot be told: where the commit's answer
// was lost, the rows are looked up again on another connection first.
std::map<std::string, int64_t> delete_source_rows(PostgreSQLWrapper &store, const std::vector<std::string> &sources,
                                                  const std::optional<std::string> &owner);

}  // namespace docmill::store
