#include "plugins/rag/docmill/store/removal_rows.hpp"

#include <algorithm>

#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/store/postgresql_wrapper.hpp"
#include "plugins/rag/docmill/store/source_rows.hpp"

namespace docmill::store {

namespace pg = common::pg;

namespace {

const char *const SOURCES_LEFT = "SELECT DISTINCT source FROM document_embeddings WHERE source = ANY(%s::text[])";
const char *const OWNERS_OF = "SELECT DISTINCT user_id FROM document_embeddings WHERE source = ANY(%s::text[])";
// The array's order is the order the locks are taken in.
const char *const TAKE_LOCKS =
    "SELECT count(pg_advisory_xact_lock(hashtextextended(k, 0))) FROM unnest(%s::text[]) WITH ORDINALITY AS t(k, n)";
const char *const DELETE_SOURCES =
    "WITH gone AS (DELETE FROM document_embeddings WHERE source = ANY(%s::text[])%s RETURNING source) "
    "SELECT source, count(*) FROM gone GROUP BY source";

std::string with_owner(const char *sql, const std::optional<std::string> &owner) {
    std::string out = sql;
    const size_t at = out.find("%s", out.find("%s") + 2);
    out.replace(at, 2, owner ? " AND user_id = %s" : "");
    return out;
}

// The lock keys of every (owner, source) pair, each document's before any
// file name's, each kind sorted: the order a writer of one document takes
// its own two in, so no wait goes round in a circle.
std::vector<std::string> lock_keys(const std::vector<std::string> &owners, const std::vector<std::string> &sources) {
    std::set<std::string> documents, names;
    for (const auto &owner : owners)
        for (const auto &source : sources) {
            const std::vector<pg::Statement> locks = document_lock_statements(owner, source);
            for (size_t i = 0; i < locks.size(); ++i)
                for (const auto &param : locks[i].params)
                    if (const auto *text = std::get_if<pg::Text>(&param)) (i == 0 ? documents : names).insert(*text);
        }
    std::vector<std::string> keys(documents.begin(), documents.end());
    keys.insert(keys.end(), names.begin(), names.end());
    return keys;
}

}  // namespace

std::set<std::string> sources_with_rows(PostgreSQLWrapper &store, const std::vector<std::string> &sources,
                                        const std::optional<std::string> &owner) {
    std::set<std::string> left;
    if (sources.empty()) return left;
    HeldConnection held{store, store.get_connection()};
    std::vector<pg::Param> params = {pg::text_array(sources)};
    std::string sql = SOURCES_LEFT;
    if (owner) {
        sql += " AND user_id = %s";
        params.emplace_back(pg::Text(*owner));
    }
    const pg::Result r = held.conn->execute(sql, params);
    for (const auto &row : r.rows)
        if (!row.empty() && row[0]) left.insert(*row[0]);
    return left;
}

std::map<std::string, int64_t> delete_source_rows(PostgreSQLWrapper &store, const std::vector<std::string> &sources,
                                                  const std::optional<std::string> &owner) {
    std::map<std::string, int64_t> gone;
    for (const auto &s : sources) gone[s] = 0;
    if (sources.empty()) return gone;
    bool committing = false;
    try {
        HeldConnection held{store, store.get_connection()};
        pg::Connection &conn = *held.conn;
        std::vector<std::string> owners;
        if (owner) {
            owners.push_back(*owner);
        } else {
            for (const auto &row : conn.execute(OWNERS_OF, {pg::text_array(sources)}).rows)
                if (!row.empty() && row[0]) owners.push_back(*row[0]);
        }
        if (!owners.empty()) conn.execute(TAKE_LOCKS, {pg::text_array(lock_keys(owners, sources))});
        std::vector<pg::Param> params = {pg::text_array(sources)};
        if (owner) params.emplace_back(pg::Text(*owner));
        const pg::Result r = conn.execute(with_owner(DELETE_SOURCES, owner), params);
        for (const auto &row : r.rows)
            if (row.size() == 2 && row[0] && row[1]) gone[*row[0]] = std::stoll(*row[1]);
        committing = true;
        conn.commit();
        return gone;
    } catch (const common::OperationalError &e) {
        // A commit the server refused rolled back (a DatabaseError, not this);
        // a connection that ended around it leaves the outcome to be looked at.
        if (!committing) throw;
        logger().info(std::string("The commit of a removal lost its answer; its rows are looked up again: ") +
                      e.what());
        std::set<std::string> left;
        try {
            left = sources_with_rows(store, sources, owner);
        } catch (const std::exception &again) {
            throw DeletionOutcomeUnknown(std::string("the removal's commit lost its answer (") + e.what() +
                                         ") and its rows could not be looked up again: " + again.what());
        }
        if (!left.empty()) throw;
        return gone;
    }
}

}  // namespace docmill::store
