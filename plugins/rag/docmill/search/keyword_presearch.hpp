// The keyword pre-search: up to 100 chunks of the searched owners that may
// hold a query keyword, read straight from document_embeddings, each tested by
// the keyword ratio (on the caller's worker pool when there is one).
#pragma once

#include <functional>
#include <memory>

#include "common/pg/connection.hpp"
#include "plugins/rag/docmill/search/query_keywords.hpp"
#include "plugins/rag/docmill/search/search_scope.hpp"

namespace docmill::search {

using ConnPtr = std::shared_ptr<common::pg::Connection>;

// The processor's pooled connections: `read` runs its work on one and gives
// it back (once more on another when the connection turns out to be one the
// server ended), throwing what the work throws, or an error when no
// connection could be had.
struct DbAccess {
    std::function<void(const std::function<void(common::pg::Connection &)> &work)> read;
};

// Runs task(0..n-1) on the caller's worker pool and calls done(i) on the
// calling thread as each task completes; a task's error is thrown when its
// result is read.
using PoolRunner =
    std::function<void(size_t n, const std::function<void(size_t)> &task, const std::function<void(size_t)> &done)>;

// The keyword test of one substring: an escaped ILIKE beside the bigram
// containment that the GIN index over text_bigrams(chunk_text) answers.
SqlConditions substring_condition(const std::string &needle);

// One condition admitting every chunk the keyword test could accept: a
// keyword of up to 3 characters by itself, a longer one by any of its
// 3-character windows, a phrase case-insensitively; none for an empty phrase.
SqlConditions keyword_condition(const QueryKeywords &keywords);

// The statement text and parameters of the pre-search.
struct Statement {
    std::string sql;
    std::vector<common::pg::Param> params;
};
Statement presearch_statement(const SqlConditions &filters, const QueryKeywords &keywords);

// Runs a statement whose rows the bigram index should choose.
common::pg::Result read_through_bigram_index(common::pg::Connection &conn, const Statement &st);

// The test of one chunk; nullopt when it does not qualify. A candidate keeps
// the chunk's tokens when the test made them, for the scoring to reuse.
std::optional<KeywordCandidate> process_keyword_match(std::string text, const Value &metadata,
                                                      const QueryKeywords &keywords,
                                                      const std::optional<std::vector<std::string>> &filename_filter);

// Never throws for a database failure (logged; no candidate). An error of the
// keyword test itself reaches the caller.
std::vector<KeywordCandidate> keyword_presearch(const DbAccess &db, const SearchScope &scope,
                                                const HybridRequest &request, const QueryKeywords &keywords,
                                                const PoolRunner *pool);

}  // namespace docmill::search
