// One PostgreSQL connection on libpq with DB-API transaction behaviour: the
// first statement after commit/rollback opens a transaction (sent in the same
// round trip), commit and rollback end it. Thread-safe: calls are serialised by
// the connection's own mutex. Callers release the Python GIL around every call.
// Every connect and round trip counts against the calling thread's CallScope
// (call_scope.hpp): it fails at once once the call's database work has ended,
// and its own time-out or lost session ends it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/pg/params.hpp"
#include "common/pg/result.hpp"

typedef struct pg_conn PGconn;

namespace common::pg {

// libpq connection keywords in order; "database" is accepted for "dbname".
using ConnParams = std::vector<std::pair<std::string, std::string>>;
// The keywords of a record (values as their text; "database" kept as given).
ConnParams conn_params_from(const Value &record);

// How long a connection may wait on the server. Every connection this process
// opens gets them unless its own keywords say otherwise: a server that accepts
// and never answers, or stalls mid-run, must cost a bounded wait, not a hang.
struct WaitLimits {
    int statement_timeout_ms = 0;  // server side (options -c statement_timeout); 0: none
    int tcp_user_timeout_ms = 0;   // unacknowledged data on the socket; 0: the system's
    int reply_wait_ms = 0;         // client side: one call's wait for its replies; 0: none
    // Longest wait for a connection to be made (libpq's connect_timeout, in
    // whole seconds, lowered to it when the keywords ask for more); 0: as given.
    int connect_wait_ms = 0;
};
// The limits are read at each open (a setting changed at run time counts from
// the next connection). Empty: no limits.
void set_wait_limits_source(std::function<WaitLimits()> source);

struct Statement {
    std::string sql;  // with "%s" placeholders
    std::vector<Param> params;
};

enum class TxStatus { IDLE, ACTIVE, IN_TRANSACTION, IN_ERROR, UNKNOWN };

class Connection {
  public:
    // Opens a connection; throws common::OperationalError with libpq's message.
    static std::shared_ptr<Connection> open(const ConnParams &params);
    virtual ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Identity that no other connection of this process ever had.
    uint64_t serial() const { return serial_; }
    // 0 while open; 1 after close(); 2 once the server side was found gone.
    virtual int closed() const { return closed_.load(); }

    // One statement with "%s" placeholders and its parameters.
    virtual Result execute(std::string_view sql, const std::vector<Param> &params);
    // A statement sent as it is, without placeholder conversion or parameters.
    virtual Result execute_plain(std::string_view sql);
    // Several statements in one round trip (libpq pipeline). With `commit_after`
    // a COMMIT follows the last. The first failure is thrown after the round trip;
    // the statements after it did not run and the transaction is then aborted.
    virtual std::vector<Result> execute_pipeline(const std::vector<Statement> &statements, bool commit_after = false);
    // execute_pipeline in two halves, so that the server runs the statements
    // while the caller goes on: send_pipeline returns once they are sent, and
    // collect_pipeline waits for their results (none when nothing was sent)
    // and returns or throws them as execute_pipeline would. In between the
    // connection takes no other statement (InterfaceError); rollback() and
    // close() drop the results unread.
    virtual void send_pipeline(const std::vector<Statement> &statements);
    virtual std::vector<Result> collect_pipeline();

    virtual void commit();
    virtual void rollback();
    virtual void close();

    // Whether the last statement found the session already ended by the server
    // while the connection idled (a restart, an idle kill): nothing of the
    // call was lost with it, and the statement may be run on another connection.
    bool found_ended() const { return found_ended_.load(); }

    // Whether the server has ended the session of this idle connection, as
    // far as can be told without a round trip (its last message and the end
    // of the stream have arrived); the connection then counts as gone.
    bool ended_while_idle();

    bool autocommit() const { return autocommit_.load(); }
    // Waits for a statement of another thread to end: call without the GIL.
    void set_autocommit(bool on);
    TxStatus transaction_status() const;

  protected:
    Connection();  // no server: closed() reads 1 until a subclass says otherwise

  private:
    struct Encoded;
    // A pipeline sent and not yet read: its statement count, where the caller's
    // statements start and how many there are, and whether a transaction was open.
    struct Sent {
        size_t count = 0;
        size_t first_user = 0;
        size_t user_count = 0;
        bool in_transaction = false;
    };
    explicit Connection(PGconn *conn);
    static std::vector<Encoded> encode_statements(
        const std::vector<std::pair<std::string, std::vector<Param>>> &statements, bool begin_first, bool commit_after);
    void send_pipeline_locked(const std::vector<Encoded> &encoded, std::chrono::steady_clock::time_point deadline);
    std::vector<Result> read_pipeline_locked(size_t sent, size_t first_user, size_t user_count,
                                             std::chrono::steady_clock::time_point deadline);
    // Runs `body` as one call: its time-out or lost transaction ends the
    // enclosing CallScope's database work.
    std::vector<Result> in_call_locked(bool in_transaction, const std::function<std::vector<Result>()> &body);
    void check_nothing_sent_locked() const;
    void drop_sent_locked();
    std::vector<Result> run_locked(const std::vector<std::pair<std::string, std::vector<Param>>> &statements,
                                   bool begin_first, bool commit_after);
    // run_locked under the calling thread's CallScope (see the class comment).
    std::vector<Result> run_in_call_locked(const std::vector<std::pair<std::string, std::vector<Param>>> &statements,
                                           bool begin_first, bool commit_after);
    void check_open_locked() const;
    [[noreturn]] void raise_connection_failure_locked(const std::string &fallback);
    // Waits until a result can be read without blocking, within the call's deadline.
    void await_result_locked(std::chrono::steady_clock::time_point deadline);
    std::chrono::steady_clock::time_point call_deadline() const;

    PGconn *conn_ = nullptr;
    mutable std::mutex mu_;
    std::atomic<int> closed_{1};
    std::atomic<bool> autocommit_{false};
    std::atomic<bool> found_ended_{false};
    bool timed_out_ = false;  // the failing round trip ran out of time
    uint64_t serial_;
    int reply_wait_ms_ = 0;
    std::optional<Sent> sent_;
};

// The one way to open a connection outside any pool (a searcher's own, a
// fallback when the pool fails): the keywords of a connection-settings record.
// Blocks until the server answers; call without the GIL.
std::shared_ptr<Connection> open_direct(const Value &config);

}  // namespace common::pg
