#include "plugins/rag/docmill/store/removal_rows.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/pg/params.hpp"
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
// The transaction's id, asked before its COMMIT, so a lost answer can be judged.
const char *const TRANSACTION_ID = "SELECT txid_current()";
const char *const TRANSACTION_STATUS = "SELECT txid_status(%s::bigint)";
// Each document's rows under its own source, and under any source that ends
// with its part below the root, whatever the owner and spelling of the
// root: each arm served by an index, whatever the table's size (the
// source's, with the sources also given as a list; the reversed source's,
// so that other owners' files of the same name are never reached: looked
// up once a document, in a subquery of its own, where the planner takes the
// bounds for the narrow range they are rather than for a join's). The part
// below the root is "/" and a rest: the reversed sources that begin with its
// reversal (`rest`, the rest reversed, then "/") are those from there up to
// `rest` and "0", the byte after "/". Both sides are reversed by the
// server, which reverses bytes where the database's encoding is SQL_ASCII
// and characters elsewhere: alike, whatever the encoding.
const char *const STORED_ROWS =
    "WITH k AS (SELECT tail, own, n, reverse(substr(tail, 2)) AS rest FROM unnest(%s::text[], %s::text[]) "
    "WITH ORDINALITY AS k(tail, own, n)) "
    "SELECT k.n, d.source, d.user_id FROM k JOIN document_embeddings d ON d.source = k.own "
    "WHERE d.source = ANY(%s::text[]) UNION SELECT k.n, e.source, e.user_id FROM k CROSS JOIN LATERAL "
    "(SELECT d.source, d.user_id FROM document_embeddings d WHERE reverse(d.source) COLLATE \"C\" >= k.rest || '/' "
    "AND reverse(d.source) COLLATE \"C\" < k.rest || '0' AND right(d.source, length(k.tail)) = k.tail OFFSET 0) e";
// STORED_ROWS where the store has no index on the reversed source (made by
// an earlier version): without it each document's look would read the whole
// table, so the group's documents are looked up together in one read of it,
// their own rows with the rest. A row meets the documents whose file name is
// its source's last part (hashed), and is theirs where its source ends with
// their part below the root. The source alone decides: a row's filename
// column is not always the file's name (a whole source, a name a host
// shows). A group is the documents of one folder, so a row's name meets one
// document of it at most, however often the name recurs in the table.
// `{name}` is the source's last part (LAST_PART*). Where few of the
// table's rows hold the folder that every document's part below the root
// starts with (a source that ends with one of them holds it), only those
// rows are matched (HELD_FOLDER_ONLY): the others then cost a search of
// their source instead of their last part and the matches of their name.
// Where most rows hold it, the search is left out: it would cost each row
// more than it saves, and the planner, which takes such a condition for a
// third of the rows, would plan a merge join whose sort of every row spills
// to disk.
const char *const STORED_ROWS_IN_ONE_READ =
    "WITH k AS (SELECT * FROM unnest(%s::text[], %s::text[]) WITH ORDINALITY AS k(name, tail, n)) "
    "SELECT DISTINCT k.n, d.source, d.user_id FROM k JOIN document_embeddings d "
    "ON {name} = k.name AND right(d.source, length(k.tail)) = k.tail";
const char *const HELD_FOLDER_ONLY = " WHERE strpos(d.source, %s) > 0";
// A field counted from the end needs PostgreSQL 14; before it the last part
// is the reversed source's first field reversed back, the same text (the
// server reverses bytes in SQL_ASCII and characters elsewhere, alike on both
// sides), at about twice the cost.
const char *const LAST_PART = "split_part(d.source, '/', -1)";
const char *const LAST_PART_BEFORE_14 = "reverse(split_part(reverse(d.source), '/', 1))";
// The most of the table's rows that may hold the group's folder for the
// look to search their sources for it first: searching a source that holds
// it costs some three fifths of what a row that fails the search saves
// (measured), so the search pays where fewer than two in five rows hold
// the folder, and a third leaves a margin for the estimate.
constexpr double HELD_SHARE_TO_FILTER = 1.0 / 3;
// What chooses the look, asked once a removal (none of it changes while one
// runs but by an operator's hand, and then at a cost only): whether the
// store has an index that serves STORED_ROWS' ranges (a whole btree index
// of document_embeddings over reverse(source) alone, in the "C" collation
// and the text type's default operators, that the planner may use: valid
// and ready, not one being built or dropped concurrently; its name says
// nothing, any such index will do and one of that name over something else
// will not); whether the server takes a field position counted from the
// end; and whether the table was ever analyzed or vacuumed (until then
// reltuples is -1 from PostgreSQL 14 on, 0 before), without which the
// planner's estimates below are its defaults and the look is left as it
// is. The "C" collation is found by name: regcollation came with
// PostgreSQL 13.
const char *const STORE_SHAPE =
    "SELECT EXISTS (SELECT FROM pg_index i JOIN pg_opclass o ON o.oid = i.indclass[0] "
    "JOIN pg_am a ON a.oid = o.opcmethod "
    "WHERE i.indrelid = c.oid AND i.indisvalid AND i.indisready "
    "AND i.indnatts = 1 AND i.indkey[0] = 0 AND i.indpred IS NULL "
    "AND pg_get_expr(i.indexprs, i.indrelid) = 'reverse(source)' "
    "AND i.indcollation[0] = (SELECT l.oid FROM pg_collation l JOIN pg_namespace n ON n.oid = l.collnamespace "
    "WHERE n.nspname = 'pg_catalog' AND l.collname = 'C') "
    "AND a.amname = 'btree' AND o.opcdefault AND o.opcintype = 'text'::regtype), "
    "current_setting('server_version_num')::integer >= 140000, c.reltuples > 0 "
    "FROM pg_class c WHERE c.oid = 'document_embeddings'::regclass";
// How many of the table's rows hold a folder, and how many rows it has, as
// the planner estimates them from the source column's statistics in force
// (the most common sources with their shares, the histogram of the rest,
// each matched against the pattern): nothing is read but the statistics,
// no source is sent to the client (a SQL_ASCII store may hold bytes that
// the client's encoding refuses), and no catalog is read that a role may
// be refused.
const char *const HELD_ROWS_ESTIMATE = "EXPLAIN (FORMAT JSON) SELECT FROM document_embeddings d WHERE d.source LIKE %s";
const char *const ROWS_ESTIMATE = "EXPLAIN (FORMAT JSON) SELECT FROM document_embeddings d";
// Run before STORED_ROWS, in its transaction: the planner costs each
// document's look-up by bounds it cannot see, far above the few rows it
// reads, and would compile the statement for a cost that never comes.
const char *const NO_JIT = "SET LOCAL jit = off";
// By source, and owner when one is named: the source's index and the
// (user_id, source) index serve either form.
const char *const DELETE_SOURCES =
    "WITH gone AS (DELETE FROM document_embeddings WHERE source = ANY(%s::text[])%s RETURNING source) "
    "SELECT source, count(*) FROM gone GROUP BY source";

// STORED_ROWS' answer by document, in `documents`' order.
std::vector<std::vector<StoredRows>> found_rows(const pg::Result &r, size_t documents) {
    std::vector<std::vector<StoredRows>> found(documents);
    for (const auto &row : r.rows) {
        if (row.size() != 3 || !row[0] || !row[1]) continue;
        const size_t n = std::stoull(*row[0]);
        if (n >= 1 && n <= found.size()) found[n - 1].push_back({*row[1], row[2]});
    }
    return found;
}

// What STORE_SHAPE told of the store; the first time in this process the
// reversed source is not indexed, the log says how to bring the store up
// to date.
StoreShape store_shape(const pg::Result &r) {
    StoreShape shape;
    if (!r.rows.empty() && r.rows[0].size() == 3) {
        const auto &row = r.rows[0];
        shape.indexed = row[0] == "t";
        shape.last_field_from_end = row[1] == "t";
        shape.analyzed = row[2] == "t";
    }
    static std::atomic<bool> told{false};
    if (!shape.indexed && !told.exchange(true))
        logger().warning(
            "The document store has no index on the reversed source: a removal looks for a "
            "document's rows under other spellings of the library by reading the whole table once "
            "per group of documents. Running host/schema.sql once brings the store up to date; an "
            "index named document_embeddings_source_reversed that cannot serve (over another "
            "expression, or left invalid) is kept by it, so drop that index first.");
    return shape;
}

// The rows an EXPLAIN (FORMAT JSON) answer's plan is estimated to return.
std::optional<double> estimated_rows(const pg::Result &r) {
    if (r.rows.empty() || r.rows[0].empty() || !r.rows[0][0]) return std::nullopt;
    const common::Value plans = common::Value::parse(*r.rows[0][0], nullptr, /*allow_exceptions=*/false);
    if (!plans.is_array() || plans.empty() || !plans[0].is_object()) return std::nullopt;
    const auto plan = plans[0].find("Plan");
    if (plan == plans[0].end() || !plan->is_object()) return std::nullopt;
    const auto rows = plan->find("Plan Rows");
    if (rows == plan->end() || !rows->is_number()) return std::nullopt;
    return rows->get<double>();
}

// Whether the planner's estimates (HELD_ROWS_ESTIMATE, ROWS_ESTIMATE) say
// that few enough of the table's rows hold the group's folder for the look
// to search sources for it first.
bool few_hold_folder(const pg::Result &held, const pg::Result &all) {
    const std::optional<double> held_rows = estimated_rows(held), rows = estimated_rows(all);
    return held_rows && rows && *rows > 0 && *held_rows <= HELD_SHARE_TO_FILTER * *rows;
}
// The longest start that `tails` share and that ends with "/": every tail
// begins with "/", so there is one, and it ends where a character does.
std::string shared_folder(const std::vector<std::string> &tails) {
    if (tails.empty()) return "/";
    std::string_view shared = tails.front();
    for (std::string_view tail : tails)
        shared = shared.substr(0, std::ranges::mismatch(shared, tail).in1 - shared.begin());
    return std::string(shared.substr(0, shared.rfind('/') + 1));
}

std::string replaced(std::string text, std::string_view field, std::string_view by) {
    return text.replace(text.find(field), field.size(), by);
}

// STORED_ROWS for `documents`, or STORED_ROWS_IN_ONE_READ in the form the
// store's `shape` calls for where the reversed source is not indexed, only
// the rows that hold `folder` matched where `few_hold_folder`.
pg::Statement stored_rows_statement(const std::vector<SpelledDocument> &documents, const std::string &folder,
                                    const StoreShape &shape, bool few_hold_folder) {
    std::vector<std::string> names, tails, own;
    for (const auto &d : documents) {
        names.push_back(d.below_root.substr(d.below_root.rfind('/') + 1));
        tails.push_back(d.below_root);
        own.push_back(d.source);
    }
    if (shape.indexed) return {STORED_ROWS, {pg::text_array(tails), pg::text_array(own), pg::text_array(own)}};
    std::string sql =
        replaced(STORED_ROWS_IN_ONE_READ, "{name}", shape.last_field_from_end ? LAST_PART : LAST_PART_BEFORE_14);
    std::vector<pg::Param> params = {pg::text_array(names), pg::text_array(tails)};
    if (few_hold_folder) {
        sql += HELD_FOLDER_ONLY;
        params.emplace_back(pg::Text(folder));
    }
    return {std::move(sql), std::move(params)};
}

// The group's lookup in the transaction of `conn`, `before` sent first in
// the same round trip as the question of the store's shape where `shape`
// does not hold it yet, and the estimates of the rows holding the group's
// folder where the look's form hangs on them.
std::vector<std::vector<StoredRows>> look_up_rows(pg::Connection &conn, std::vector<pg::Statement> before,
                                                  const std::vector<SpelledDocument> &documents,
                                                  std::optional<StoreShape> &shape) {
    std::vector<std::string> tails;
    for (const auto &d : documents) {
        // Every source looked up is an absolute path, and so is its part
        // below the root (or the whole source, outside every library).
        if (!d.below_root.starts_with('/'))
            throw common::ValueError("a stored source to look up is not an absolute path: " + d.source);
        tails.push_back(d.below_root);
    }
    const std::string folder = shared_folder(tails);
    before.push_back({NO_JIT, {}});
    if (!shape) {
        before.push_back({STORE_SHAPE, {}});
        shape = store_shape(conn.execute_pipeline(before).back());
        before.clear();
    }
    // Every source holds the root's folder, and a table never analyzed has
    // no statistics to tell how many hold another.
    const bool estimated = !shape->indexed && shape->analyzed && folder != "/";
    if (estimated) {
        before.push_back({HELD_ROWS_ESTIMATE, {pg::Text(pg::like_contains_pattern(folder))}});
        before.push_back({ROWS_ESTIMATE, {}});
    }
    bool few_hold = false;
    if (!before.empty()) {
        const std::vector<pg::Result> results = conn.execute_pipeline(before);
        if (estimated) few_hold = few_hold_folder(results[results.size() - 2], results.back());
    }
    return found_rows(conn.execute_pipeline({stored_rows_statement(documents, folder, *shape, few_hold)}).back(),
                      documents.size());
}

enum class Outcome { COMMITTED, ABORTED, UNKNOWN };

// What became of the transaction `txid`, asked on a connection of its own
// until it has ended: a COMMIT whose answer was lost may still run a
// deferred trigger, wait for its WAL flush, or have answered an abort the
// server has not recorded yet, each known a moment later. Asked for a few
// seconds at most: one still running after that is a stalled server, which
// the removal does not wait out (its files stay set aside for a later pass).
Outcome transaction_outcome(PostgreSQLWrapper &store, const std::string &txid) {
    using std::chrono::milliseconds;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    milliseconds pause(20);
    for (;;) {
        const std::optional<std::string> status = transaction_status(store, txid);
        if (status == "committed") return Outcome::COMMITTED;
        if (status == "aborted") return Outcome::ABORTED;
        // Too old to be told: no later answer tells more.
        if (status != "in progress") return Outcome::UNKNOWN;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return Outcome::UNKNOWN;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, until - now));
        pause = std::min(pause * 2, milliseconds(250));
    }
}

void count_gone(const pg::Result &r, std::map<std::string, int64_t> &gone) {
    for (const auto &row : r.rows)
        if (row.size() == 2 && row[0] && row[1]) gone[*row[0]] += std::stoll(*row[1]);
}

// The transaction's id from TRANSACTION_ID's result.
std::string transaction_id(const pg::Result &r) {
    return !r.rows.empty() && !r.rows[0].empty() && r.rows[0][0] ? *r.rows[0][0] : std::string();
}

// What a removal transaction's statements answered: how many rows of each
// source went, and the transaction's id (asked with its last statements).
struct Deleted {
    std::map<std::string, int64_t> gone;
    std::string txid;
};

// One removal transaction on a connection of its own: `work` runs its
// statements after the locks (`statements`), asks its id; the id goes to
// `before_commit`, then the COMMIT, whose lost answer is judged by the
// transaction's status.
std::map<std::string, int64_t> in_removal_transaction(
    PostgreSQLWrapper &store, const std::vector<std::string> &lock_keys, const BeforeCommit &before_commit,
    const std::function<Deleted(pg::Connection &, std::vector<pg::Statement> statements)> &work) {
    bool committing = false;
    Deleted done;
    const std::string &txid = done.txid;
    try {
        HeldConnection held{store, store.get_connection()};
        pg::Connection &conn = *held.conn;
        done = work(conn, {{TAKE_LOCKS, {pg::text_array(lock_keys)}}});
        if (before_commit && !txid.empty()) before_commit(txid);
        committing = true;
        conn.commit();
        return done.gone;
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
        if (outcome == Outcome::COMMITTED) return done.gone;
        if (outcome == Outcome::ABORTED) throw;
        // Still in flight: its rows may go yet, so neither answer can be given now.
        throw DeletionOutcomeUnknown(std::string("the removal's commit lost its answer (") + e.what() +
                                     ") and has not ended yet");
    }
}

}  // namespace

std::vector<std::string> removal_lock_keys(const std::optional<std::string> &owner,
                                           const std::vector<std::string> &sources) {
    // By kind, in the writers' order, and sorted within a kind.
    std::set<std::string> kinds[4];
    for (const auto &source : sources) {
        if (!owner) {
            std::vector<std::string> keys = source_lock_keys(source);
            kinds[0].insert(std::move(keys[0]));
            kinds[1].insert(std::move(keys[1]));
            continue;
        }
        DocumentLockKeys keys = document_lock_keys(*owner, source);
        kinds[0].insert(std::move(keys.source));
        kinds[1].insert(std::move(keys.path));
        kinds[2].insert(std::move(keys.document));
        kinds[3].insert(std::move(keys.name));
    }
    std::vector<std::string> out;
    for (const auto &kind : kinds) out.insert(out.end(), kind.begin(), kind.end());
    return out;
}

std::optional<std::string> transaction_status(PostgreSQLWrapper &store, const std::string &txid) {
    HeldConnection held{store, store.get_connection()};
    const pg::Result r = held.conn->execute(TRANSACTION_STATUS, {pg::Text(txid)});
    held.conn->commit();
    return r.rows.empty() || r.rows[0].empty() ? std::nullopt : r.rows[0][0];
}

SpelledDocument spelled_document(const std::string &source, const Library &library) {
    return {path_below_root(source, library).value_or(source), source};
}

LibrarySpellings::Judged LibrarySpellings::of(const SpelledDocument &document, const std::string &source) {
    if (source == document.source) return {OWN, {}};
    if (source.size() < document.below_root.size() || !source.ends_with(document.below_root)) return {};
    return look_at_prefix(source.substr(0, source.size() - document.below_root.size()));
}

const LibrarySpellings::Judged &LibrarySpellings::look_at_prefix(const std::string &prefix) {
    auto [it, added] = prefixes_.try_emplace(prefix);
    Judged &judged = it->second;
    if (!added) return judged;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) != 0) {
        const int err = errno;
        if (err != ENOENT && err != ENOTDIR)
            judged = {UNTOLD, "which cannot be checked: " + common::errno_message(err, prefix)};
        return judged;
    }
    if (!S_ISDIR(st.st_mode) || !library_.known()) return judged;
    if (st.st_dev == library_.dev && st.st_ino == library_.ino) {
        judged.kind = ROOT;
        return judged;
    }
    if (st.st_dev == library_.dev || st.st_ino != library_.ino) return judged;
    // The root's inode number on another device: told apart by the root's
    // size and change time, or not at all where the root cannot be looked at.
    struct stat root {};
    if (::stat(library_.abs_root.c_str(), &root) != 0 ||
        (st.st_size == root.st_size && st.st_ctim.tv_sec == root.st_ctim.tv_sec &&
         st.st_ctim.tv_nsec == root.st_ctim.tv_nsec))
        judged = {UNTOLD, "another device's folder that cannot be told from the library's (" + prefix + ")"};
    return judged;
}

std::set<std::string> sources_with_rows(PostgreSQLWrapper &store, const std::vector<std::string> &sources,
                                        const std::optional<std::string> &owner, const Library &library) {
    std::set<std::string> left;
    if (sources.empty()) return left;
    HeldConnection held{store, store.get_connection()};
    if (!library.known()) {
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
    // The lookup of a removal's transaction, whatever the owner, judged as
    // it judges: one statement, and a look at a prefix only where another
    // spelling of a document holds rows.
    std::vector<SpelledDocument> documents;
    for (const auto &source : sources) documents.push_back(spelled_document(source, library));
    std::optional<StoreShape> shape;
    const std::vector<std::vector<StoredRows>> found = look_up_rows(*held.conn, {}, documents, shape);
    LibrarySpellings spellings(library);
    for (size_t i = 0; i < documents.size(); ++i)
        for (const auto &r : found[i]) {
            if (owner && r.owner != owner) continue;
            if (spellings.of(documents[i], r.source).kind == LibrarySpellings::ELSEWHERE) continue;
            left.insert(documents[i].source);
            break;
        }
    return left;
}

std::map<std::string, int64_t> remove_document_rows(PostgreSQLWrapper &store, const std::vector<std::string> &lock_keys,
                                                    const std::vector<SpelledDocument> &documents,
                                                    const std::optional<std::string> &owner, const JudgeRows &judge,
                                                    const BeforeCommit &before_commit,
                                                    std::optional<StoreShape> *shape) {
    std::optional<StoreShape> own_shape;
    std::optional<StoreShape> &known = shape ? *shape : own_shape;
    return in_removal_transaction(
        store, lock_keys, before_commit, [&](pg::Connection &conn, std::vector<pg::Statement> statements) {
            const std::vector<std::string> sources = judge(look_up_rows(conn, std::move(statements), documents, known));
            std::vector<pg::Statement> rest;
            if (!sources.empty()) {
                std::string sql = DELETE_SOURCES;
                sql.replace(sql.rfind("%s"), 2, owner ? " AND user_id = %s" : "");
                std::vector<pg::Param> params = {pg::text_array(sources)};
                if (owner) params.emplace_back(pg::Text(*owner));
                rest.push_back({std::move(sql), std::move(params)});
            }
            rest.push_back({TRANSACTION_ID, {}});
            const std::vector<pg::Result> results = conn.execute_pipeline(rest);
            Deleted deleted;
            if (results.size() == 2) count_gone(results.front(), deleted.gone);
            deleted.txid = transaction_id(results.back());
            return deleted;
        });
}

}  // namespace docmill::store
