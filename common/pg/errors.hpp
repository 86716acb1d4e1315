// Errors of the PostgreSQL client. Connection-level failures are
// common::OperationalError, use of a closed connection common::InterfaceError;
// a statement the server refused is SqlError with its SQLSTATE.
#pragma once

#include <string>

#include "common/errors.hpp"

namespace common::pg {

inline constexpr const char *SQLSTATE_IN_FAILED_TRANSACTION = "25P02";

// The server refused a statement; `sqlstate` is its five-character code.
struct SqlError : DatabaseError {
    SqlError(const std::string &message, std::string state) : DatabaseError(message), sqlstate(std::move(state)) {}
    std::string sqlstate;
};

// A server-side condition of the connection classes (08, 53, 57, 58): the
// session ended or cannot go on. Carries the SQLSTATE like SqlError.
struct ServerOperationalError : OperationalError {
    ServerOperationalError(const std::string &message, std::string state)
        : OperationalError(message), sqlstate(std::move(state)) {}
    std::string sqlstate;
};

// A refusal of the connection pool ("trying to put unkeyed connection",
// "connection pool exhausted", "connection pool is closed").
struct PoolError : DatabaseError {
    using DatabaseError::DatabaseError;
};

// The SQLSTATE an error carries, or "" when it carries none.
inline std::string sqlstate_of(const std::exception &e) {
    if (auto *s = dynamic_cast<const SqlError *>(&e)) return s->sqlstate;
    if (auto *o = dynamic_cast<const ServerOperationalError *>(&e)) return o->sqlstate;
    return {};
}

}  // namespace common::pg
