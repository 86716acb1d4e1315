#include "plugins/rag/docmill/store/removal_rows.hpp"

#include <algorithm>

#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/store/postgresql_wrapper.hpp"
#include "plugins/rag/docmill/store/source_rows.hpp"

namespace docmill::store {

namespace pg = common::pg;

namespace {

const char *const SOURCES_LEFT = "SELECT DISTINCT source FROM document_embeddings WHERE source = ANY(%s::text[])";
// The locks in the array's order, which the sorted subquery fixes: the
// aggregate is evaluated row by row as the sort hands them on (a subquery
// with ORDER BY is not pulled up into the outer query).
const char *const TAKE_LOCKS =
    "SELECT count(pg_advisory_xact_lock(hashtextextended(k, 0))) "
    "FROM (SELECT k FROM unnest(%s::text[]) WITH ORDINALITY AS t(k, n) ORDER BY n) AS ordered";
const char *const DELETE_SOURCES =
    "WITH gone AS (DELETE FROM document_embeddings WHERE source = ANY(%s::text[])%s RETURNING source) "
    "SELECT source, count(*) FROM gone GROUP BY source";
// The transaction's id, asked before its COMMIT, so a lost answer can be judged.
const char *const TRANSACTION_ID = "SELECT txid_current()";
const char *const TRANSACTION_STATUS = "SELECT txid_status(%s::bigint)";
const char *const SPELLINGS =
    "SELECT DISTINCT k.n, d.source FROM unnest(%s::text[], %s::text[]) WITH ORDINALITY AS k(name, tail, n) "
    "JOIN document_embeddings d ON d.filename = k.name AND right(d.source, length(k.tail)) = k.tail";

std::string with_owner(const char *sql, const std::optional<std::string> &owner) {
    std::string out = sql;
    const size_t at = out.find("%s", out.find("%s") + 2);
    out.replace(at, 2, owner ? " AND user_id = %s" : "");
    return out;
}

// The lock keys of the sources, each kind sorted and the kinds in the order
// a writer of one document takes its own in (source, document, file name):
// every transaction takes its locks in this one order, so no wait goes round
// in a circle. Without an owner the source's lock alone.
std::vector<std::string> lock_keys(const std::optional<std::string> &owner, const std::vector<std::string> &sources) {
    std::set<std::string> kinds[3];
    for (const auto &source : sources) {
        if (!owner) {
            kinds[0].insert(source_lock_key(source));
            continue;
        }
        DocumentLockKeys keys = document_lock_keys(*owner, source);
        kinds[0].insert(std::move(keys.source));
        kinds[1].insert(std::move(keys.document));
        kinds[2].insert(std::move(keys.name));
    }
    std::vector<std::string> out;
    for (const auto &kind : kinds) out.insert(out.end(), kind.begin(), kind.end());
    return out;
}

enum class Outcome { COMMITTED, ABORTED, UNKNOWN };

// What became of the transaction `txid`, asked on a connection of its own.
Outcome transaction_outcome(PostgreSQLWrapper &store, const std::string &txid) {
    const std::optional<std::string> status = transaction_status(store, txid);
    if (status == "committed") return Outcome::COMMITTED;
    if (status == "aborted") return Outcome::ABORTED;
    // "in progress", or too old to be told.
    return Outcome::UNKNOWN;
}

}  // namespace

std::optional<std::string> transaction_status(PostgreSQLWrapper &store, const std::string &txid) {
    HeldConnection held{store, store.get_connection()};
    const pg::Result r = held.conn->execute(TRANSACTION_STATUS, {pg::Text(txid)});
    held.conn->commit();
    return r.rows.empty() || r.rows[0].empty() ? std::nullopt : r.rows[0][0];
}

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
                                                  const std::optional<std::string> &owner,
                                                  const BeforeCommit &before_commit) {
    std::map<std::string, int64_t> gone;
    for (const auto &s : sources) gone[s] = 0;
    if (sources.empty()) return gone;
    bool committing = false;
    std::string txid;
    try {
        HeldConnection held{store, store.get_connection()};
        pg::Connection &conn = *held.conn;
        std::vector<pg::Param> params = {pg::text_array(sources)};
        if (owner) params.emplace_back(pg::Text(*owner));
        const std::vector<pg::Result> results =
            conn.execute_pipeline({{TAKE_LOCKS, {pg::text_array(lock_keys(owner, sources))}},
                                   {with_owner(DELETE_SOURCES, owner), std::move(params)},
                                   {TRANSACTION_ID, {}}});
        for (const auto &row : results[1].rows)
            if (row.size() == 2 && row[0] && row[1]) gone[*row[0]] = std::stoll(*row[1]);
        if (!results[2].rows.empty() && !results[2].rows[0].empty() && results[2].rows[0][0])
            txid = *results[2].rows[0][0];
        if (before_commit && !txid.empty()) before_commit(txid);
        committing = true;
        conn.commit();
        return gone;
    } catch (const common::OperationalError &e) {
        // A commit the server refused rolled back (a DatabaseError, not this);
        // a connection that ended around it leaves the outcome to be asked.
        if (!committing) throw;
        logger().info(std::string("The commit of a removal lost its answer; its transaction's status is asked: ") +
                      e.what());
        Outcome outcome = Outcome::UNKNOWN;
        try {
            if (!txid.empty()) outcome = transaction_outcome(store, txid);
        } catch (const std::exception &again) {
            throw DeletionOutcomeUnknown(std::string("the removal's commit lost its answer (") + e.what() +
                                         ") and its outcome could not be asked: " + again.what());
        }
        if (outcome == Outcome::COMMITTED) return gone;
        if (outcome == Outcome::ABORTED) throw;
        // Still in flight: its rows may go yet, so neither answer can be given now.
        throw DeletionOutcomeUnknown(std::string("the removal's commit lost its answer (") + e.what() +
                                     ") and has not ended yet");
    }
}

std::vector<std::vector<std::string>> stored_spellings(PostgreSQLWrapper &store,
                                                       const std::vector<SpelledDocument> &documents,
                                                       const std::optional<std::string> &owner) {
    std::vector<std::vector<std::string>> out(documents.size());
    if (documents.empty()) return out;
    std::vector<std::string> names, tails;
    for (const auto &d : documents) {
        names.push_back(d.filename);
        tails.push_back(d.below_root);
    }
    std::vector<pg::Param> params = {pg::text_array(names), pg::text_array(tails)};
    std::string sql = SPELLINGS;
    if (owner) {
        sql += " WHERE d.user_id = %s";
        params.emplace_back(pg::Text(*owner));
    }
    HeldConnection held{store, store.get_connection()};
    const pg::Result r = held.conn->execute(sql, params);
    held.conn->commit();
    for (const auto &row : r.rows) {
        if (row.size() != 2 || !row[0] || !row[1]) continue;
        const size_t n = std::stoull(*row[0]);
        if (n >= 1 && n <= out.size()) out[n - 1].push_back(*row[1]);
    }
    return out;
}

}  // namespace docmill::store
