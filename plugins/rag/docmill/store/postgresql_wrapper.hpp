// PostgreSQLWrapper: the collection-style vector store over document_embeddings
// (add with upsert, get, delete, similarity query over text and image vectors),
// each operation on a connection of its own taken from the store's pool and
// given back when it ends.
#pragma once

#include <mutex>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "plugins/rag/docmill/store/pool_manager.hpp"
#include "plugins/rag/docmill/store/store_types.hpp"

namespace docmill::store {

// A failure the store reports as a plain error (Python's Exception), such as
// "데이터베이스 연결 획득 실패".
using GeneralError = common::GeneralError;

// Widest HNSW candidate list a query asks for; the server refuses more.
inline constexpr int64_t HNSW_EF_SEARCH_MAX = 1000;
// Narrowest candidate list: the extension's default, enough for recall at small limits.
inline constexpr int64_t HNSW_EF_SEARCH_MIN = 40;

struct PostgreSQLWrapperSeams {
    std::function<ConnPtr(const common::pg::ConnParams &)> connect = [](const common::pg::ConnParams &p) {
        return common::pg::Connection::open(p);
    };
    std::function<uint64_t()> thread_key = current_thread_key;
};

class PostgreSQLWrapper {
  public:
    // Reads the connection parameters once (errors of the lookup pass through).
    explicit PostgreSQLWrapper(PoolPtr db_pool = nullptr, PostgreSQLWrapperSeams seams = {});

    const common::Value &db_config() const { return db_config_; }
    const PoolPtr &db_pool() const { return db_pool_; }

    // A tested connection of the pool (or a direct one), recorded in the
    // connection tracking. Throws the client's error or GeneralError.
    ConnPtr get_connection();
    // Rolls back and gives back (or closes) a connection from get_connection.
    void return_connection(const ConnPtr &conn);

    bool add(const std::vector<AddItem> &items);
    // StoreGetResult: {"ids", "documents", "metadatas"}.
    common::Value get(const GetArgs &args);
    int64_t delete_rows(const GetArgs &args);
    // get and delete_rows for a caller that must tell "none" from "failed":
    // a failure is logged as there and then thrown (nothing was deleted then).
    common::Value get_checked(const GetArgs &args);
    int64_t delete_rows_checked(const GetArgs &args);
    // StoreQueryResult: {"documents", "metadatas", "distances"[, "image_distances"]}.
    common::Value query(const QueryArgs &args);

  private:
    common::Value get_rows(const GetArgs &args, bool raise);
    int64_t delete_matching(const GetArgs &args, bool raise);
    void release_key(const ConnPtr &conn, uint64_t key);
    // The connection of one read (get, query). With a pool, the connection of
    // the thread's key as the pool holds it, untested: the read itself is the
    // test (a test of its own would cost a round trip per read), and a read
    // that finds it dead runs once more on a tested one (`tested`, which is
    // get_connection's). Without a pool, the wrapper's idle direct connection
    // when it has one, since opening one costs far more than the read. In
    // both cases `reused` says whether the read may be run again on another
    // connection should this one turn out dead.
    ConnPtr read_connection(bool &reused, bool tested);
    // Whether a read failed because its untested connection was dead.
    bool read_connection_dead(const ConnPtr &conn, const std::exception &e) const;
    // Gives up a read's dead connection (the pool forgets it).
    void drop_read(const ConnPtr &conn);
    // Ends a read: return_connection's with a pool; without one the connection,
    // rolled back, becomes the idle one (or is closed when another already is).
    void end_read(const ConnPtr &conn);

    PoolPtr db_pool_;
    PostgreSQLWrapperSeams seams_;
    common::Value db_config_;
    std::mutex idle_mutex_;
    ConnPtr idle_;  // pool-less wrappers only
};

// A connection of the store's that goes back on every way out, rolled back
// unless committed.
struct HeldConnection {
    PostgreSQLWrapper &store;
    ConnPtr conn;
    ~HeldConnection();
};

// The lookup of a document's rows by its stored path, of one owner or (nullopt) of all.
GetArgs source_lookup(const std::string &source, const std::optional<std::string> &user_id);

// Statement pieces, kept apart from the I/O so they can be checked on their own.
struct Conditions {
    std::vector<std::string> sql;
    std::vector<common::pg::Param> params;
};
Conditions lookup_conditions(const StoreFilter &where);  // get and delete
Conditions query_conditions(const StoreFilter &where, const DateRange &filters);

}  // namespace docmill::store
