// DBPoolManager: the process-wide keeper of docmill's named PostgreSQL pools,
// thread-keyed checkout with closed-connection drops, pool rebuild and direct
// fallback, and the module accessors get_db_pool_manager / init_global_db_pool.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/pg/pool.hpp"
#include "plugins/rag/docmill/settings/db_config.hpp"
#include "plugins/rag/docmill/store/pool_sizing.hpp"

namespace docmill::store {

using PoolPtr = std::shared_ptr<common::pg::KeyedPool>;
using ConnPtr = std::shared_ptr<common::pg::Connection>;

// The calling thread's key: the same number as Python's threading.get_ident().
uint64_t current_thread_key();

// What the manager reaches outside itself; replaced by tests.
struct PoolManagerSeams {
    std::function<VarLookup()> lookup = [] { return VarLookup(); };
    std::function<SystemFacts()> system = read_system_facts;
    std::function<PoolPtr(int64_t min_conn, int64_t max_conn, const common::pg::ConnParams &)> make_pool;
    std::function<ConnPtr(const common::pg::ConnParams &)> connect;
    std::function<uint64_t()> thread_key = current_thread_key;
    std::function<std::optional<std::string>(const std::string &)> env;
};
PoolManagerSeams default_pool_manager_seams();

class DBPoolManager {
  public:
    explicit DBPoolManager(PoolManagerSeams seams);

    // The initialisation of a first construction; later calls return at once.
    // Throws what reading the connection parameters throws (the manager stays
    // initialised without them, and every later pool creation fails).
    void initialize();

    // min_conn / max_conn from the settings and the machine.
    PoolSizing get_pool_config();
    // The pool of that name, created on first request; null after a failed creation.
    PoolPtr get_or_create_pool(const std::string &pool_name = "default");
    // A connection for the calling thread, or null; every failure is logged.
    ConnPtr get_connection(const std::string &pool_name = "default");
    // Gives a connection back under the calling thread's key (see the .cpp).
    void return_connection(const ConnPtr &conn, const std::string &pool_name = "default");
    void recreate_pool(const std::string &pool_name = "default");
    // Closes the pool's idle connections (see KeyedPool::drop_idle).
    void drop_idle_connections(const std::string &pool_name = "default");
    void close_all_pools();

    // The pools map as (name, pool or null) in creation order.
    std::vector<std::pair<std::string, PoolPtr>> pools() const;
    std::optional<common::Value> config() const;

  private:
    void create_pool_locked(const std::string &pool_name);
    std::optional<PoolPtr> entry(const std::string &pool_name) const;
    std::string process_name() const;
    void discard(const PoolPtr &pool, const ConnPtr &conn, uint64_t key);
    std::shared_ptr<std::mutex> rebuild_mutex(const std::string &pool_name);

    PoolManagerSeams seams_;
    std::mutex lock_;  // the class lock: pool creations run one at a time
    bool initialized_ = false;
    std::mutex init_mu_;
    mutable std::shared_mutex pools_mu_;  // guards the map itself for lock-free lookups
    std::vector<std::pair<std::string, PoolPtr>> pools_;
    std::optional<common::Value> config_;
    std::mutex rebuild_mu_;
    std::map<std::string, std::shared_ptr<std::mutex>> rebuild_locks_;
};

// The one manager of the process (`_db_pool_manager`), created on first use.
std::shared_ptr<DBPoolManager> get_db_pool_manager();
// `DBPoolManager()`: the one instance, initialised on its first construction
// (unlike get_db_pool_manager it does not publish `_db_pool_manager`).
std::shared_ptr<DBPoolManager> construct_db_pool_manager();
// The manager if it exists yet, else null.
std::shared_ptr<DBPoolManager> db_pool_manager_if_created();
// The pool named "docmill" (`_global_db_pool`), created once; null when its creation failed.
PoolPtr init_global_db_pool();
PoolPtr global_db_pool();

}  // namespace docmill::store
