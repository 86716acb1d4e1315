// The owner scope and filters of a search: the StoreFilter map vector
// retrieval hands to the store, the file-name list both keyword paths apply,
// the owner set, and the owner-and-filter conditions of the keyword statements.
#pragma once

#include "common/pg/params.hpp"
#include "plugins/rag/docmill/search/hybrid_types.hpp"

namespace docmill::search {

// Whose chunks a search may see.
struct OwnerSet {
    bool every_owner = false;         // scope "project"
    std::vector<std::string> owners;  // otherwise: exactly these
};

struct SearchScope {
    std::optional<Value> where_condition;
    std::optional<std::vector<std::string>> filename_in_filter;
    OwnerSet owners;
    // Scope "personal" (or an unknown one) without a user: nothing to search.
    bool personal_without_user = false;
};

// Logs the filters taken and the summary block. Throws for a `filters` value
// that is not a map, a `filename_in` that is neither text nor list, or a
// `source` that is not text.
SearchScope resolve_scope(const HybridRequest &request);

// Condition texts with "%s" placeholders and their bound values.
struct SqlConditions {
    std::vector<std::string> sql;
    std::vector<common::pg::Param> params;

    void add(std::string condition, std::vector<common::pg::Param> values);
    void append(const SqlConditions &other);
    // "WHERE a AND b", or "" when there is no condition.
    std::string where_clause() const;
};

// The owner condition of an owner set (none for every owner).
SqlConditions owner_conditions(const OwnerSet &owners);

// Owner, source, file-name and date conditions of the keyword pre-search. A
// stored date that is not a calendar date counts as no date.
SqlConditions filter_conditions(const SearchScope &scope, const HybridRequest &request);

// The stored date of a row's metadata as a date, NULL when it does not begin
// with a valid YYYY-MM-DD.
extern const char *const GUARDED_STORED_DATE;

// A statement parameter for a filter value as the caller gave it.
common::pg::Param param_of(const Value &v);

// The stored path of a chunk (its row's `source` column) as its metadata
// names it: "full_path" made absolute as ingestion stores it, else "source",
// else "filename"; empty when none is text.
std::string stored_path(const Value &metadata);

// The file name of a chunk's metadata: "filename", else "source" (str() of a
// value that is not text); empty when neither is set.
std::string stored_file_name(const Value &metadata);

// SQL LIKE, case-sensitive: "%" any run of characters, "_" one character,
// a backslash makes the next character itself; the whole text must match.
bool like_matches(std::string_view pattern, std::string_view text);

// The caller's `source` filter against a stored path, with the meaning the
// statements give it: a pattern when it holds "%", the exact path when it
// holds a path separator, else a part of the path.
bool source_filter_matches(std::string_view filter, std::string_view path);

// Whether a chunk known by its metadata alone (a vector or question hit) lies
// inside the caller's `filename_in` and `source` filters; true without them.
bool within_file_filters(const Value &metadata, const SearchScope &scope, const HybridRequest &request);

}  // namespace docmill::search
