// get_pool_connection / return_pool_connection: connections of the shared pool
// "doc-mill" for every part of docmill but the vector store, with a direct
// connection as fallback. Neither raises for a database failure.
#pragma once

#include "plugins/rag/docmill/store/pool_manager.hpp"

namespace docmill::store {

inline constexpr const char *SHARED_POOL_NAME = "doc-mill";

// A connection of the shared pool, else a direct one, else null.
ConnPtr get_pool_connection();
// Gives a pooled connection back (on the thread that took it) or closes a direct one.
void return_pool_connection(const ConnPtr &conn);

// Runs `read` on a connection of get_pool_connection and gives it back. A
// pooled connection the server ended while it idled (a restart, an idle kill)
// is found so by the read itself, which then runs once more on a new
// connection (the pool's other idle connections are dropped with it). Throws
// what the read throws, or common::OperationalError when no connection could
// be had.
void read_on_pool_connection(const std::function<void(common::pg::Connection &)> &read);

}  // namespace docmill::store
