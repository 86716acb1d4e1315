// PostgreSQL connection parameters from the host's configuration lookup.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/pg/connection.hpp"

namespace docmill {

// The host lookup: the configured text of a name, or nullopt for no value/empty text.
using VarLookup = std::function<std::optional<std::string>(const std::string &name)>;

// The ten-entry DbConnectionConfig record, in its order. Throws common::ValueError
// when the chosen port is not an integer; lookup errors pass through.
common::Value get_db_connection_config(const VarLookup &lookup);

// The waits every database connection is allowed, from the settings
// RAG_DB_STATEMENT_TIMEOUT (seconds a statement may run on the server, default
// 120) and RAG_DB_NETWORK_TIMEOUT (seconds unanswered network traffic is
// tolerated, default 30); a reply is awaited at most their sum, a connection
// at most the network setting. An unreadable or non-positive value keeps the
// default.
common::pg::WaitLimits db_wait_limits();

// The default password: the deployment setting DEFAULT_DB_PASSWORD.
std::string default_db_password();

}  // namespace docmill
