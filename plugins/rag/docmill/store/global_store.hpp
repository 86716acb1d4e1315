// The shared store of the process (get_global_postgresql) and the store's
// start-up (init_postgresql: count, or the forced reset of chunks and graph).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "plugins/rag/docmill/store/postgresql_wrapper.hpp"

namespace docmill::store {

using WrapperPtr = std::shared_ptr<PostgreSQLWrapper>;

// The one store, built on first demand over `db_pool` or the pool "docmill".
// Throws GeneralError "PostgreSQL 초기화 실패: " + cause.
WrapperPtr get_global_postgresql(PoolPtr db_pool = nullptr);
// The store if it was built, else null (`_global_pg_wrapper`).
WrapperPtr global_pg_wrapper();
// Never throws for an ordinary error; null when the store could not be had.
// `force_error`: the truth test of the caller's force_init failed with this text.
WrapperPtr init_postgresql(bool force_init, const std::optional<std::string> &force_error = std::nullopt);

}  // namespace docmill::store
