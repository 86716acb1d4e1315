// The knowledge-graph store's footing: where its connections come from and go
// back to, the one guard every operation borrows its connection through, the
// schema check and the default connection-parameter map. The writes, the
// community detection and the document deletion build on this.
//
// What runs where: every operation here runs on the caller's thread without
// the GIL; the port's give_back may call into Python (it takes the GIL for
// that call alone). Nothing is cached between operations.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/pg/connection.hpp"

namespace docmill::graph {

using ConnPtr = std::shared_ptr<common::pg::Connection>;

// Where the store's connections come from and go back to.
class GraphConnections {
  public:
    virtual ~GraphConnections() = default;
    // A connection for the calling thread, or null; never throws an ordinary error.
    virtual ConnPtr take() = 0;
    // Gives a connection back (the document processor's return_db_connection);
    // its failure is thrown.
    virtual void give_back(const ConnPtr &conn) = 0;
};

// get_connection(): the calling thread's connection of the shared pool, a
// direct one when the pool fails, or null (the pool layer logs why). An error
// thrown on the way is logged as "데이터베이스 연결 실패: " and gives null.
ConnPtr get_connection();

// A connection borrowed for one operation. Whatever way the operation leaves,
// the connection goes back exactly once, with its transaction ended first:
// committed work stays, anything else is rolled back, so no pooled connection
// idles in a transaction and a refused statement cannot spoil the thread's
// next operation.
class BorrowedConnection {
  public:
    explicit BorrowedConnection(GraphConnections &port) : port_(port), conn_(port.take()) {}
    ~BorrowedConnection();
    BorrowedConnection(const BorrowedConnection &) = delete;
    BorrowedConnection &operator=(const BorrowedConnection &) = delete;

    explicit operator bool() const { return conn_ != nullptr; }

    common::pg::Result execute(std::string_view sql, const std::vector<common::pg::Param> &params = {});
    // Several statements in one round trip, in the operation's transaction.
    std::vector<common::pg::Result> execute_all(const std::vector<common::pg::Statement> &statements);
    void commit();

    // Rolls back what is not committed and gives the connection back; throws
    // what giving back throws. Does nothing once the connection went back.
    void give_back();
    // The same on a failure's way out: a failure of its own is logged, not thrown.
    void give_back_after_failure() noexcept;

  private:
    GraphConnections &port_;
    ConnPtr conn_;
};

// Refuses text that would reach the database with a NUL character in it
// (libpq would cut it there): common::ValueError naming the argument.
void check_no_nul(const std::string &text, const char *argument);
void check_no_nul(const std::optional<std::string> &text, const char *argument);
void check_no_nul(const std::vector<std::string> &texts, const char *argument);
void check_no_nul(const common::pg::Param &param, const char *argument);

// An id column's cell as a number; NULL or anything else is common::RuntimeError.
int64_t row_id(const common::pg::Cell &cell);

// The owner an operation works for: `given` when it is present and not empty,
// else the store's own.
std::optional<std::string> effective_user(const std::optional<std::string> &given,
                                          const std::optional<std::string> &store_user);

// The five-key connection-parameter map (host, port, database, user, password)
// from a settings record, each key's default where the record lacks it; no
// password without the settings key.
common::Value default_db_config(const common::Value &settings);

// True when graph_entities and graph_relationships both exist in the schema
// public; false (logged) otherwise, also for every failure.
bool initialize_schema(GraphConnections &port);

}  // namespace docmill::graph
