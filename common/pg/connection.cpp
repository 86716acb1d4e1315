/*
 * Opens libpq connections and runs statements on them, keeping each wait for a reply within a
 * configured limit. The public calls take mu_, check that the connection is open, and hand their
 * work to the *_locked methods, which expect the mutex to be held already. run_locked encodes the
 * parameters, then sends either one plain query or a pipeline and turns the PGresults into Result
 * values. Failures pass through in_call_locked, which reads closed_ and timed_out_ to decide what
 * to report to the CallScope, so both must be set before the throw. A pipeline sent by
 * send_pipeline stays noted in sent_ and blocks other statements until it is collected or dropped.
 */
#include "common/pg/connection.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/pg/call_scope.hpp"
#include "common/pg/errors.hpp"

namespace common::pg {

namespace {

std::atomic<uint64_t> g_next_serial{1};

std::mutex g_limits_mu;
std::function<WaitLimits()> g_limits_source;

WaitLimits current_wait_limits() {
    // The source is copied under the lock but called after it is released, so a slow source holds
    // up nobody, and one that itself calls set_wait_limits_source does not deadlock.
    std::function<WaitLimits()> source;
    {
        std::lock_guard<std::mutex> lk(g_limits_mu);
        source = g_limits_source;
    }
    return source ? source() : WaitLimits{};
}

// A null message becomes an empty string, and the newline libpq puts at the end of its messages is
// cut off.
std::string trimmed(const char *msg) {
    std::string s = msg ? msg : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// A failure that took the whole wait its limit allows: the server (or the
// network to it) stalls, and the next attempt would wait as long again.
bool is_time_out(const std::string &message) {
    // The first wording is libpq's own for an expired connect_timeout, the second the operating
    // system's for a socket that timed out.
    return message.find("timeout expired") != std::string::npos || message.find("timed out") != std::string::npos;
}

// Goes by the first two characters of the SQLSTATE, its class: "57014" gives "57" and counts as
// operational, "40001" gives "40" and does not. A missing state arrives as an empty string and
// returns false.
bool is_operational_class(const std::string &state) {
    if (state.size() < 2) return false;
    std::string cls = state.substr(0, 2);
    return cls == "08" || cls == "53" || cls == "57" || cls == "58";
}

}  // namespace

// One statement in the parallel arrays PQsendQueryParams takes. The pointers in values lead into
// the strings held by params, so params must not change after finish(). Moving an Encoded is fine,
// because the vector's elements stay where they are; a copy would still point into the original.
struct Connection::Encoded {
    std::string sql;
    std::vector<EncodedParam> params;
    std::vector<const char *> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    std::vector<unsigned int> types;

    void finish() {
        for (const auto &p : params) {
            // A null pointer is how libpq is told of an SQL NULL; an empty string keeps a valid
            // pointer with length 0, so the two stay distinct.
            values.push_back(p.is_null ? nullptr : p.data.c_str());
            lengths.push_back(static_cast<int>(p.data.size()));
            formats.push_back(p.binary ? 1 : 0);
            types.push_back(p.oid);
        }
    }
};

namespace {

// Copies all it needs out of res and leaves the PQclear to the caller. Columns and rows are filled
// only for a result that carries tuples.
Result make_result(PGresult *res) {
    Result r;
    r.status = PQcmdStatus(res);
    if (PQresultStatus(res) == PGRES_TUPLES_OK) {
        int ncols = PQnfields(res);
        int nrows = PQntuples(res);
        r.columns.reserve(ncols);
        for (int c = 0; c < ncols; ++c) {
            r.columns.emplace_back(PQfname(res, c));
            r.types.push_back(PQftype(res, c));
        }
        r.rows.resize(nrows);
        for (int i = 0; i < nrows; ++i) {
            auto &row = r.rows[i];
            row.reserve(ncols);
            for (int c = 0; c < ncols; ++c) {
                if (PQgetisnull(res, i, c))
                    row.emplace_back(std::nullopt);
                else
                    row.emplace_back(std::string(PQgetvalue(res, i, c), PQgetlength(res, i, c)));
            }
        }
        r.rowcount = nrows;
    }
    const char *tuples = PQcmdTuples(res);
    // PQcmdTuples gives the count as text, such as "42" after an UPDATE of 42 rows, and an empty
    // string for commands that have none; rowcount then keeps the value it had.
    if (tuples && *tuples) r.rowcount = std::strtoll(tuples, nullptr, 10);
    return r;
}

}  // namespace

void set_wait_limits_source(std::function<WaitLimits()> source) {
    std::lock_guard<std::mutex> lk(g_limits_mu);
    g_limits_source = std::move(source);
}

ConnParams conn_params_from(const Value &record) {
    ConnParams out;
    for (auto it = record.begin(); it != record.end(); ++it) {
        const Value &v = it.value();
        // A null setting is left out altogether, so libpq falls back on its own default for that
        // keyword.
        if (v.is_null()) continue;
        out.emplace_back(it.key(), v.is_string() ? v.get<std::string>() : py_str(v));
    }
    return out;
}

// fetch_add returns the value before the increment, so the first connection gets serial 1 and no
// two threads can draw the same number.
Connection::Connection() : serial_(g_next_serial.fetch_add(1)) {}

Connection::Connection(PGconn *conn) : conn_(conn), serial_(g_next_serial.fetch_add(1)) { closed_ = 0; }

Connection::~Connection() {
    if (conn_) PQfinish(conn_);
}

std::shared_ptr<Connection> open_direct(const Value &config) { return Connection::open(conn_params_from(config)); }

std::shared_ptr<Connection> Connection::open(const ConnParams &params) {
    std::vector<std::string> keys, vals;
    // Asked before any network work, so a call whose database work has ended does not wait for a
    // connect.
    CallScope::check();
    const WaitLimits limits = current_wait_limits();
    bool has_encoding = false, has_user_timeout = false, has_connect_timeout = false;
    int options_at = -1;
    // Rounds up to whole seconds: 2500 ms gives 3499 / 1000 = 3, and 1 ms gives 1. Plain division
    // would turn 1 ms into 0, which libpq takes as no limit.
    const int connect_cap_s = limits.connect_wait_ms > 0 ? std::max(1, (limits.connect_wait_ms + 999) / 1000) : 0;
    for (const auto &[k, v] : params) {
        // Taken before the push below, so it is the index this entry is about to get. If the
        // keyword occurs twice, the last one counts.
        if (k == "options") options_at = static_cast<int>(keys.size());
        if (k == "connect_timeout" && connect_cap_s > 0) {
            has_connect_timeout = true;
            char *end = nullptr;
            const long given = std::strtol(v.c_str(), &end, 10);
            // Zero and negative values are replaced too, since libpq reads them as waiting without
            // end. With a cap of 5, "30" and "0" both become "5" while "3" stays. Text that does
            // not start with a number goes through unchanged for libpq to judge.
            if (end != v.c_str() && (given <= 0 || given > connect_cap_s)) {
                keys.push_back(k);
                vals.push_back(std::to_string(connect_cap_s));
                continue;
            }
        }
        keys.push_back(k == "database" ? "dbname" : k);
        vals.push_back(v);
        has_encoding = has_encoding || k == "client_encoding";
        has_user_timeout = has_user_timeout || k == "tcp_user_timeout";
    }
    if (!has_encoding) {
        keys.push_back("client_encoding");
        vals.push_back("UTF8");
    }
    if (connect_cap_s > 0 && !has_connect_timeout) {
        keys.push_back("connect_timeout");
        vals.push_back(std::to_string(connect_cap_s));
    }
    if (limits.tcp_user_timeout_ms > 0 && !has_user_timeout) {
        keys.push_back("tcp_user_timeout");
        vals.push_back(std::to_string(limits.tcp_user_timeout_ms));
    }
    if (limits.statement_timeout_ms > 0) {
        const std::string option = "-c statement_timeout=" + std::to_string(limits.statement_timeout_ms);
        if (options_at < 0) {
            // An explicit `options` replaces libpq's reading of PGOPTIONS, so the
            // operator's own server options are carried over first.
            const char *env_options = std::getenv("PGOPTIONS");
            std::string joined = env_options ? env_options : "";
            // With PGOPTIONS set to "-c search_path=app" and a limit of 30000 the result is "-c
            // search_path=app -c statement_timeout=30000". A statement_timeout already named there
            // wins over the limit.
            if (joined.find("statement_timeout") == std::string::npos) joined += (joined.empty() ? "" : " ") + option;
            keys.push_back("options");
            vals.push_back(joined);
        } else if (vals[options_at].find("statement_timeout") == std::string::npos) {
            vals[options_at] += " " + option;
        }
    }
    // The pointers are gathered only once keys and vals are complete, because a later push_back
    // could move the strings and leave them dangling. libpq finds the end of both arrays by their
    // null entries.
    std::vector<const char *> kw, vv;
    for (size_t i = 0; i < keys.size(); ++i) {
        kw.push_back(keys[i].c_str());
        vv.push_back(vals[i].c_str());
    }
    kw.push_back(nullptr);
    vv.push_back(nullptr);
    // The final 0 keeps libpq from expanding a dbname value as a whole connection string; it is
    // taken as a plain database name.
    PGconn *conn = PQconnectdbParams(kw.data(), vv.data(), 0);
    if (!conn) throw OperationalError("out of memory while connecting");
    if (PQstatus(conn) != CONNECTION_OK) {
        // libpq returns a connection object even when connecting fails. The message belongs to it,
        // so it is copied before PQfinish frees it.
        std::string msg = trimmed(PQerrorMessage(conn));
        PQfinish(conn);
        CallScope::record(msg, is_time_out(msg));
        throw OperationalError(msg);
    }
    // The constructor is private, so std::make_shared cannot reach it. From here on the Connection
    // owns conn and finishes it in close() or the destructor.
    std::shared_ptr<Connection> out(new Connection(conn));
    out->reply_wait_ms_ = limits.reply_wait_ms;
    return out;
}

std::chrono::steady_clock::time_point Connection::call_deadline() const {
    // time_point::max() stands for no deadline; the wait loops compare against it and then poll
    // without a limit.
    if (reply_wait_ms_ <= 0) return std::chrono::steady_clock::time_point::max();
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(reply_wait_ms_);
}

void Connection::await_result_locked(std::chrono::steady_clock::time_point deadline) {
    while (PQisBusy(conn_)) {
        int wait_ms = -1;
        if (deadline != std::chrono::steady_clock::time_point::max()) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The time left is cut to whole milliseconds, so less than one millisecond already
            // counts as run out.
            if (left.count() <= 0) {
                // The connection is mid-statement and cannot be reused: it counts as gone.
                closed_ = 2;
                timed_out_ = true;
                throw OperationalError("no answer from the server within " + std::to_string(reply_wait_ms_) +
                                       " ms; the connection was given up");
            }
            // poll takes an int, so one wait is capped at an hour. With two hours left it wakes
            // after 3600000 ms, finds the connection still busy and waits again for the rest.
            wait_ms = static_cast<int>(std::min<int64_t>(left.count(), 1000 * 60 * 60));
        }
        pollfd pfd{PQsocket(conn_), POLLIN, 0};
        int r = poll(&pfd, 1, wait_ms);
        // A signal that interrupts poll is no failure: the loop goes round and works out the
        // remaining time anew.
        if (r < 0 && errno != EINTR) raise_connection_failure_locked("server closed the connection unexpectedly");
        if (r > 0 && !PQconsumeInput(conn_))
            raise_connection_failure_locked("server closed the connection unexpectedly");
    }
}

void Connection::check_open_locked() const {
    if (closed_.load() != 0 || !conn_) throw InterfaceError("connection already closed");
}

void Connection::raise_connection_failure_locked(const std::string &fallback) {
    std::string msg = trimmed(PQerrorMessage(conn_));
    if (msg.empty()) msg = fallback;
    // Set before the throw, because in_call_locked reads closed_ to tell a lost session from a
    // statement that merely failed.
    closed_ = 2;
    throw OperationalError(msg);
}

// Runs the statements in one round trip and returns the results of the caller's own, in order. A
// lone statement takes the plain query path; as soon as a BEGIN or COMMIT joins it, there are at
// least two and the pipeline is used.
std::vector<Result> Connection::run_locked(const std::vector<std::pair<std::string, std::vector<Param>>> &statements,
                                           bool begin_first, bool commit_after) {
    check_open_locked();
    std::vector<Encoded> encoded = encode_statements(statements, begin_first, commit_after);
    const size_t first_user = begin_first ? 1 : 0;

    if (PQstatus(conn_) == CONNECTION_BAD) raise_connection_failure_locked("connection to server was lost");

    std::vector<Result> results;
    results.reserve(statements.size());

    if (encoded.size() == 1) {
        const auto &e = encoded[0];
        // Sent, then read within the call's deadline (PQexecParams would wait forever).
        if (!PQsendQueryParams(conn_, e.sql.c_str(), static_cast<int>(e.params.size()), e.types.data(), e.values.data(),
                               e.lengths.data(), e.formats.data(), 0))
            raise_connection_failure_locked("server closed the connection unexpectedly");
        const auto deadline = call_deadline();
        PGresult *res = nullptr;
        // libpq accepts no new command until PQgetResult has returned null, so the loop reads to
        // that end and keeps the last result.
        for (;;) {
            await_result_locked(deadline);
            PGresult *next = PQgetResult(conn_);
            if (!next) break;
            if (res) PQclear(res);
            res = next;
        }
        if (!res || PQstatus(conn_) == CONNECTION_BAD) {
            if (res) PQclear(res);
            raise_connection_failure_locked("server closed the connection unexpectedly");
        }
        ExecStatusType st = PQresultStatus(res);
        if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) {
            results.push_back(make_result(res));
            PQclear(res);
            return results;
        }
        // State and message point into res, so both are copied before PQclear.
        std::string state = PQresultErrorField(res, PG_DIAG_SQLSTATE) ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : "";
        std::string msg = trimmed(PQresultErrorMessage(res));
        PQclear(res);
        if (is_operational_class(state)) {
            // Only these states mean the session is over. A cancelled statement, "57014", is
            // operational as well but leaves the connection open for further use.
            if (state.rfind("57P", 0) == 0 || state.rfind("08", 0) == 0) closed_ = 2;
            throw ServerOperationalError(msg, state);
        }
        throw SqlError(msg, state);
    }

    const auto deadline = call_deadline();
    send_pipeline_locked(encoded, deadline);
    return read_pipeline_locked(encoded.size(), first_user, statements.size(), deadline);
}

std::vector<Connection::Encoded> Connection::encode_statements(
    const std::vector<std::pair<std::string, std::vector<Param>>> &statements, bool begin_first, bool commit_after) {
    // Everything that can fail before the wire is done first: nothing is sent
    // when a parameter cannot be bound.
    std::vector<Encoded> encoded;
    // Leaves room for a BEGIN and a COMMIT around the caller's statements.
    encoded.reserve(statements.size() + 2);
    if (begin_first) encoded.push_back(Encoded{"BEGIN", {}, {}, {}, {}, {}});
    for (const auto &[sql, params] : statements) {
        Encoded e;
        e.sql = sql;
        e.params.reserve(params.size());
        for (const auto &p : params) e.params.push_back(encode_param(p));
        e.finish();
        encoded.push_back(std::move(e));
    }
    if (commit_after) encoded.push_back(Encoded{"COMMIT", {}, {}, {}, {}, {}});
    return encoded;
}

void Connection::send_pipeline_locked(const std::vector<Encoded> &encoded,
                                      std::chrono::steady_clock::time_point deadline) {
    if (PQenterPipelineMode(conn_) != 1) raise_connection_failure_locked("cannot enter pipeline mode");
    // Non-blocking while sending so a large batch cannot deadlock against the
    // server's replies; reading blocks as usual.
    PQsetnonblocking(conn_, 1);
    bool send_ok = true;
    for (const auto &e : encoded) {
        if (!PQsendQueryParams(conn_, e.sql.c_str(), static_cast<int>(e.params.size()), e.types.data(), e.values.data(),
                               e.lengths.data(), e.formats.data(), 0)) {
            send_ok = false;
            break;
        }
    }
    // The sync marks the end of the batch: after an error the server skips the statements up to
    // it, and read_pipeline_locked stops reading there.
    if (send_ok && !PQpipelineSync(conn_)) send_ok = false;
    while (send_ok) {
        int r = PQflush(conn_);
        if (r == 0) break;
        if (r < 0) {
            send_ok = false;
            break;
        }
        // Waits for reading as well as writing. If replies were left lying, the server could block
        // on sending them, stop reading, and the flush would never finish.
        pollfd pfd{PQsocket(conn_), POLLIN | POLLOUT, 0};
        int wait_ms = -1;
        if (deadline != std::chrono::steady_clock::time_point::max()) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                send_ok = false;
                timed_out_ = true;
                break;
            }
            wait_ms = static_cast<int>(std::min<int64_t>(left.count(), 1000 * 60 * 60));
        }
        if (poll(&pfd, 1, wait_ms) < 0 && errno != EINTR) {
            send_ok = false;
            break;
        }
        if ((pfd.revents & POLLIN) && !PQconsumeInput(conn_)) {
            send_ok = false;
            break;
        }
    }
    // Blocking mode is restored before a possible throw, so it holds on both ways out.
    PQsetnonblocking(conn_, 0);
    if (!send_ok) raise_connection_failure_locked("server closed the connection unexpectedly");
}

// Reads one result group per statement sent, then the sync. For BEGIN, two statements and COMMIT,
// sent is 4, first_user 1 and user_count 2, so the results at 1 and 2 are kept and those at 0 and
// 3 only cleared. An error is remembered and thrown after the sync, since leaving early would
// strand unread results.
std::vector<Result> Connection::read_pipeline_locked(size_t sent, size_t first_user, size_t user_count,
                                                     std::chrono::steady_clock::time_point deadline) {
    std::vector<Result> results;
    results.reserve(user_count);
    std::optional<std::pair<std::string, std::string>> failure;  // (sqlstate, message)
    int stray = 0;
    for (size_t i = 0; i < sent; ++i) {
        await_result_locked(deadline);
        PGresult *res = PQgetResult(conn_);
        if (!res) {
            if (PQstatus(conn_) == CONNECTION_BAD || ++stray > 4)
                raise_connection_failure_locked("server closed the connection unexpectedly");
            // Steps back so that the same statement is read again; at i = 0 the unsigned wrap is
            // undone by the loop's ++i. The count of strays is carried on into the sync loop and
            // keeps both from spinning for ever.
            --i;  // a stray end marker; read on
            continue;
        }
        ExecStatusType st = PQresultStatus(res);
        // Only the first error is kept. The statements skipped after it come back with an aborted
        // status, match neither branch and add no result.
        if (st == PGRES_FATAL_ERROR && !failure) {
            const char *state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
            failure.emplace(state ? state : "", trimmed(PQresultErrorMessage(res)));
        } else if ((st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) && i >= first_user &&
                   i < first_user + user_count) {
            results.push_back(make_result(res));
        }
        PQclear(res);
        // Each statement's results end with a null result.
        for (;;) {
            await_result_locked(deadline);
            PGresult *extra = PQgetResult(conn_);
            if (!extra) break;
            PQclear(extra);
        }
        if (PQstatus(conn_) == CONNECTION_BAD)
            raise_connection_failure_locked("server closed the connection unexpectedly");
    }
    // The sync point.
    for (;;) {
        await_result_locked(deadline);
        PGresult *res = PQgetResult(conn_);
        if (!res) {
            if (PQstatus(conn_) == CONNECTION_BAD || ++stray > 8)
                raise_connection_failure_locked("server closed the connection unexpectedly");
            continue;
        }
        ExecStatusType st = PQresultStatus(res);
        PQclear(res);
        if (st == PGRES_PIPELINE_SYNC) break;
    }
    // libpq leaves pipeline mode only when all results, the sync included, have been read.
    PQexitPipelineMode(conn_);
    if (failure) {
        if (is_operational_class(failure->first)) {
            // The server ended the session (or the connection broke): nothing
            // more can be sent on it, whether or not libpq has seen the end yet.
            const bool session_over = failure->first.rfind("57P", 0) == 0 || failure->first.rfind("08", 0) == 0;
            if (session_over || PQstatus(conn_) == CONNECTION_BAD) closed_ = 2;
            throw ServerOperationalError(failure->second, failure->first);
        }
        throw SqlError(failure->second, failure->first);
    }
    return results;
}

std::vector<Result> Connection::run_in_call_locked(
    const std::vector<std::pair<std::string, std::vector<Param>>> &statements, bool begin_first, bool commit_after) {
    CallScope::check();
    check_nothing_sent_locked();
    // The transaction status is taken before anything is sent, so a BEGIN sent along with these
    // statements does not count as a transaction already open.
    return in_call_locked(PQtransactionStatus(conn_) != PQTRANS_IDLE,
                          [&] { return run_locked(statements, begin_first, commit_after); });
}

std::vector<Result> Connection::in_call_locked(bool in_transaction, const std::function<std::vector<Result>()> &body) {
    // A session the server ended while the connection idled costs the call
    // nothing; one lost inside the call's transaction takes its work with it.
    timed_out_ = false;
    found_ended_ = false;
    try {
        return body();
    } catch (const OperationalError &e) {
        const std::string state = sqlstate_of(e);
        const bool timed_out = timed_out_ || state == "57014" || is_time_out(e.what());
        const bool gone = closed_.load() == 2;
        // A time-out is recorded even if the connection survives it, as with a statement timeout.
        // A session found gone outside a transaction only sets found_ended_. The error reaches the
        // caller either way.
        if (timed_out || (gone && in_transaction))
            CallScope::record(e.what(), timed_out);
        else if (gone)
            found_ended_ = true;
        throw;
    }
}

Result Connection::execute(std::string_view sql, const std::vector<Param> &params) {
    std::lock_guard<std::mutex> lk(mu_);
    check_open_locked();
    std::string converted = convert_placeholders(sql, params.size());
    // With autocommit off, an idle session needs a BEGIN first. Its result is filtered out while
    // reading, so results.front() is the caller's statement.
    bool begin_first = !autocommit_ && PQtransactionStatus(conn_) == PQTRANS_IDLE;
    auto results = run_in_call_locked({{converted, params}}, begin_first, false);
    return results.empty() ? Result{} : std::move(results.front());
}

Result Connection::execute_plain(std::string_view sql) {
    std::lock_guard<std::mutex> lk(mu_);
    check_open_locked();
    bool begin_first = !autocommit_ && PQtransactionStatus(conn_) == PQTRANS_IDLE;
    auto results = run_in_call_locked({{std::string(sql), {}}}, begin_first, false);
    return results.empty() ? Result{} : std::move(results.front());
}

std::vector<Result> Connection::execute_pipeline(const std::vector<Statement> &statements, bool commit_after) {
    std::lock_guard<std::mutex> lk(mu_);
    check_open_locked();
    std::vector<std::pair<std::string, std::vector<Param>>> converted;
    converted.reserve(statements.size());
    for (const auto &s : statements) converted.emplace_back(convert_placeholders(s.sql, s.params.size()), s.params);
    bool idle = PQtransactionStatus(conn_) == PQTRANS_IDLE;
    bool begin_first = !autocommit_ && idle && !converted.empty();
    // An empty list with commit_after sends a lone COMMIT if a transaction is open, and nothing at
    // all if the session is idle or in autocommit.
    bool commit = commit_after && !autocommit_ && !(idle && converted.empty());
    if (converted.empty() && !commit) return {};
    return run_in_call_locked(converted, begin_first, commit);
}

void Connection::send_pipeline(const std::vector<Statement> &statements) {
    std::lock_guard<std::mutex> lk(mu_);
    check_open_locked();
    CallScope::check();
    check_nothing_sent_locked();
    if (statements.empty()) return;
    std::vector<std::pair<std::string, std::vector<Param>>> converted;
    converted.reserve(statements.size());
    for (const auto &st : statements) converted.emplace_back(convert_placeholders(st.sql, st.params.size()), st.params);
    const bool in_transaction = PQtransactionStatus(conn_) != PQTRANS_IDLE;
    const bool begin_first = !autocommit_ && !in_transaction;
    in_call_locked(in_transaction, [&] {
        std::vector<Encoded> encoded = encode_statements(converted, begin_first, false);
        if (PQstatus(conn_) == CONNECTION_BAD) raise_connection_failure_locked("connection to server was lost");
        send_pipeline_locked(encoded, call_deadline());
        // Noted only after the send succeeded; if it throws, sent_ stays empty and there is
        // nothing to collect.
        sent_ = Sent{encoded.size(), begin_first ? size_t{1} : size_t{0}, statements.size(), in_transaction};
        return std::vector<Result>{};
    });
}

std::vector<Result> Connection::collect_pipeline() {
    std::lock_guard<std::mutex> lk(mu_);
    check_open_locked();
    if (!sent_) return {};
    const Sent sent = *sent_;
    // Cleared before reading, so an error thrown by the read does not leave the connection waiting
    // for results already consumed.
    sent_.reset();
    // The wait is this call's: the server had the whole time since the send.
    return in_call_locked(sent.in_transaction || sent.first_user > 0, [&] {
        return read_pipeline_locked(sent.count, sent.first_user, sent.user_count, call_deadline());
    });
}

void Connection::check_nothing_sent_locked() const {
    if (sent_) throw InterfaceError("the results of a sent pipeline are not read yet");
}

void Connection::drop_sent_locked() {
    if (!sent_) return;
    const Sent sent = *sent_;
    sent_.reset();
    try {
        read_pipeline_locked(sent.count, sent.first_user, sent.user_count, call_deadline());
    } catch (const std::exception &) {
        // Dropped unread: what they did is undone with the transaction, and a
        // connection they broke fails the statement that follows.
    }
}

void Connection::commit() {
    std::lock_guard<std::mutex> lk(mu_);
    check_open_locked();
    if (PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
    run_in_call_locked({{"COMMIT", {}}}, false, false);
}

void Connection::rollback() {
    std::lock_guard<std::mutex> lk(mu_);
    check_open_locked();
    // Must come before the ROLLBACK, which check_nothing_sent_locked would refuse while a pipeline
    // is unread. Reading it out also brings the transaction status up to date for the test below.
    drop_sent_locked();
    if (PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
    run_in_call_locked({{"ROLLBACK", {}}}, false, false);
}

bool Connection::ended_while_idle() {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_.load() != 0 || !conn_) return true;
    // The server's farewell (a FATAL message) and the end of the stream may
    // arrive as separate reads.
    for (int reads = 0; reads < 4; ++reads) {
        pollfd pfd{PQsocket(conn_), POLLIN, 0};
        // A timeout of 0 makes poll return at once. Nothing to read means that no end has been
        // seen, so the answer is false.
        if (poll(&pfd, 1, 0) <= 0) return false;
        if (!PQconsumeInput(conn_) || PQstatus(conn_) == CONNECTION_BAD) {
            closed_ = 2;
            return true;
        }
    }
    return false;
}

void Connection::close() {
    std::lock_guard<std::mutex> lk(mu_);
    sent_.reset();
    if (conn_) {
        PQfinish(conn_);
        // Keeps the destructor and a second close() from finishing the same connection twice.
        conn_ = nullptr;
    }
    closed_ = 1;
}

void Connection::set_autocommit(bool on) {
    std::lock_guard<std::mutex> lk(mu_);
    // Read when the next statement is prepared; a transaction already open stays open until commit
    // or rollback.
    autocommit_ = on;
}

TxStatus Connection::transaction_status() const {
    std::lock_guard<std::mutex> lk(mu_);
    // After close() this answers UNKNOWN instead of throwing, unlike the calls that run
    // statements.
    if (!conn_) return TxStatus::UNKNOWN;
    switch (PQtransactionStatus(conn_)) {
        case PQTRANS_IDLE:
            return TxStatus::IDLE;
        case PQTRANS_ACTIVE:
            return TxStatus::ACTIVE;
        case PQTRANS_INTRANS:
            return TxStatus::IN_TRANSACTION;
        case PQTRANS_INERROR:
            return TxStatus::IN_ERROR;
        default:
            return TxStatus::UNKNOWN;
    }
}

}  // namespace common::pg
