// The substring fallback: when the pre-search found fewer than three chunks,
// each query keyword of three or more characters is looked up once more as a
// case-insensitive substring of the searched owners' chunks.
#pragma once

#include "plugins/rag/docmill/search/keyword_presearch.hpp"

namespace docmill::search {

// The per-keyword statement: owner condition, escaped ILIKE, bigram containment.
Statement fallback_statement(const std::string &keyword, const OwnerSet &owners);

// The row filters that stay in the application (owner, file names, source,
// dates compared as text). `filename` is the row's column, `owner` its
// user_id, `path` its source: the `source` filter means what it means in the
// statements of the other retrievals.
bool fallback_row_passes(const std::string &filename, const std::string &owner, const std::string &path,
                         const Value &metadata, const SearchScope &scope, const HybridRequest &request);

// Appends the new candidates to `candidates` when the whole fallback succeeds;
// a failure is logged and adds nothing. Runs only for fewer than 3 candidates.
void substring_fallback(const DbAccess &db, const SearchScope &scope, const HybridRequest &request,
                        const QueryKeywords &keywords, std::vector<KeywordCandidate> &candidates);

}  // namespace docmill::search
