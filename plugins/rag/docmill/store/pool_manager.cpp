/*
 * Keeps named connection pools in a map, hands out connections from them and replaces a pool whose
 * connections turn out closed. A request goes through get_connection, which finds or creates the
 * pool, takes a connection under the calling thread's key, and drops closed ones until it finds an
 * open one or rebuilds the pool. initialize must have stored the connection parameters before a
 * pool can be created. Locks nest in the order rebuild mutex, lock_, pools_mu_. The functions at
 * the end share one manager and one "docmill" pool across the process.
 */
#include "plugins/rag/docmill/store/pool_manager.hpp"

#include <pthread.h>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/pg/call_scope.hpp"
#include "common/pg/errors.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/store/connection_tracking.hpp"
#include "plugins/rag/docmill/store/host_lookup.hpp"

namespace docmill::store {

namespace pg = common::pg;

// get_connection and return_connection each compute this key for the thread they run on, so the
// keys match only when the same thread takes and returns a connection.
uint64_t current_thread_key() { return static_cast<uint64_t>(pthread_self()); }

PoolManagerSeams default_pool_manager_seams() {
    PoolManagerSeams s;
    // Stores the function itself, not its result, so a lookup installed later is picked up at the
    // next use. The system and thread_key seams keep their defaults from the struct.
    s.lookup = host_lookup;
    s.make_pool = [](int64_t min_conn, int64_t max_conn, const pg::ConnParams &params) -> PoolPtr {
        return std::make_shared<pg::ThreadedPool>(min_conn, max_conn, params);
    };
    s.connect = [](const pg::ConnParams &params) { return pg::Connection::open(params); };
    s.env = [](const std::string &name) { return common::env::get(name); };
    return s;
}

DBPoolManager::DBPoolManager(PoolManagerSeams seams) : seams_(std::move(seams)) {
    // Only env is filled in, since process_name calls it unconditionally, already during
    // initialize. Other seams stay as the caller gave them.
    if (!seams_.env) seams_.env = [](const std::string &name) { return common::env::get(name); };
}

std::string DBPoolManager::process_name() const { return seams_.env("PROCESS_NAME").value_or("main"); }

void DBPoolManager::initialize() {
    std::lock_guard<std::mutex> lk(init_mu_);
    if (initialized_) return;
    // Set before the parameters are read, so an exception from that read is not followed by a
    // second attempt. Concurrent callers wait on init_mu_ until the first one is through.
    initialized_ = true;
    {
        std::unique_lock<std::shared_mutex> w(pools_mu_);
        pools_.clear();
    }
    // Read without holding pools_mu_, because the lookup may run host code that should not block
    // the users of the map.
    common::Value cfg = get_db_connection_config(seams_.lookup());
    {
        std::unique_lock<std::shared_mutex> w(pools_mu_);
        config_ = std::move(cfg);
    }
    logger().info("🔧 DBPoolManager 초기화 완료 (" + process_name() + ")");
}

PoolSizing DBPoolManager::get_pool_config() {
    VarLookup lookup = seams_.lookup();
    auto max_setting = lookup("DB_POOL_MAX_SIZE");
    auto min_setting = lookup("DB_POOL_MIN_SIZE");
    return compute_pool_sizing(max_setting, min_setting, seams_.system());
}

// Has three outcomes: nullopt when the name is not in the map, a null pool when its creation
// failed, and otherwise the pool. The returned shared_ptr keeps the pool alive after the lock is
// released, even if the entry is erased meanwhile.
std::optional<PoolPtr> DBPoolManager::entry(const std::string &pool_name) const {
    std::shared_lock<std::shared_mutex> r(pools_mu_);
    for (const auto &[name, pool] : pools_)
        if (name == pool_name) return pool;
    return std::nullopt;
}

std::vector<std::pair<std::string, PoolPtr>> DBPoolManager::pools() const {
    std::shared_lock<std::shared_mutex> r(pools_mu_);
    return pools_;
}

std::optional<common::Value> DBPoolManager::config() const {
    std::shared_lock<std::shared_mutex> r(pools_mu_);
    return config_;
}

PoolPtr DBPoolManager::get_or_create_pool(const std::string &pool_name) {
    // A null entry counts as found, so a failed creation is not repeated while that entry stays in
    // the map.
    if (auto e = entry(pool_name)) return *e;
    // A creation that would fail only because the calling call's database
    // work ended is not tried, so no failure is remembered for the pool.
    if (pg::CallScope::failure()) return nullptr;
    {
        std::lock_guard<std::mutex> lk(lock_);
        // Checked again under lock_, because another thread may have created the pool while this
        // one waited.
        if (!entry(pool_name)) create_pool_locked(pool_name);
    }
    return entry(pool_name).value_or(nullptr);
}

// The caller holds lock_. pools_mu_ is taken only around the changes to the map, so lookups of
// other pools go on while this one is being built.
void DBPoolManager::create_pool_locked(const std::string &pool_name) {
    PoolPtr pool;
    try {
        PoolSizing sizing = get_pool_config();
        auto cfg = config();
        if (!cfg) throw common::RuntimeError("connection parameters are not available");
        // Works on a copy, so the pool's name and timeouts stay out of config_, which the direct
        // connection in get_connection uses as it is.
        common::Value params = *cfg;
        params["application_name"] = "morvo-" + pool_name;
        params["keepalives"] = 1;
        // In libpq these are seconds and a probe count: a silent peer is given up after about 30 +
        // 5 * 10 = 80 seconds of idleness.
        params["keepalives_idle"] = 30;
        params["keepalives_interval"] = 10;
        params["keepalives_count"] = 5;
        params["connect_timeout"] = 10;
        pool = seams_.make_pool(sizing.min_conn, sizing.max_conn, pg::conn_params_from(params));
        {
            std::unique_lock<std::shared_mutex> w(pools_mu_);
            pools_.emplace_back(pool_name, pool);
        }
        logger().info("🔗 DB 풀 '" + pool_name + "' 생성 완료 (" + process_name() +
                      ") - min=" + std::to_string(sizing.min_conn) + ", max=" + std::to_string(sizing.max_conn));
    } catch (const std::exception &e) {
        logger().info("❌ DB 풀 '" + pool_name + "' 생성 실패: " + e.what());
        std::unique_lock<std::shared_mutex> w(pools_mu_);
        // The exception may have come after the pool was stored, for instance from the log line;
        // the working entry is then kept instead of gaining a null twin.
        bool present = false;
        for (auto &[name, p] : pools_) present = present || name == pool_name;
        if (!present) pools_.emplace_back(pool_name, nullptr);
    }
}

// For connections already found closed. If the pool will not take the connection back, it is
// closed directly, and a failure of that is ignored because nothing more can be done with it.
void DBPoolManager::discard(const PoolPtr &pool, const ConnPtr &conn, uint64_t key) {
    try {
        pool->give_back(conn, key, true);
    } catch (const std::exception &) {
        try {
            conn->close();
        } catch (const std::exception &) {
        }
    }
}

// Gives one mutex per pool name, created on first request and kept, so that threads rebuilding the
// same pool meet on the same object while other names have their own.
std::shared_ptr<std::mutex> DBPoolManager::rebuild_mutex(const std::string &pool_name) {
    std::lock_guard<std::mutex> lk(rebuild_mu_);
    auto &m = rebuild_locks_[pool_name];
    if (!m) m = std::make_shared<std::mutex>();
    return m;
}

ConnPtr DBPoolManager::get_connection(const std::string &pool_name) {
    PoolPtr pool = get_or_create_pool(pool_name);
    if (!pool) return nullptr;
    constexpr int max_retries = 3;
    try {
        // After the call's database work ended, its pooled connections are left alone.
        pg::CallScope::check();
        uint64_t key = seams_.thread_key();
        // With three closed connections in a row, attempts 0 and 1 discard theirs and retry, and
        // attempt 2 discards its own and goes on to the rebuild. A null from the pool just uses up
        // an attempt.
        for (int attempt = 0; attempt < max_retries; ++attempt) {
            ConnPtr conn = pool->take(key);
            if (conn && conn->closed() != 0) {
                if (attempt < max_retries - 1) {
                    if (attempt == 1)
                        logger().debug(
                            "⚠️ DBPoolManager: 풀에서 가져온 연결이 닫혀있음, 풀에서 제거 후 "
                            "재시도 " +
                            std::to_string(attempt + 1) + "/" + std::to_string(max_retries) + " (pool: " + pool_name +
                            ")");
                    discard(pool, conn, key);
                    continue;
                }
                logger().warning(
                    "⚠️ DBPoolManager: 풀의 모든 연결이 닫혀있음, 풀 재생성 필요 (pool: " +
                    pool_name + ")");
                discard(pool, conn, key);
                // One rebuild per dead pool: a thread that finds the pool already
                // replaced by another thread's rebuild takes from the new one.
                {
                    auto mu = rebuild_mutex(pool_name);
                    std::lock_guard<std::mutex> g(*mu);
                    auto current = entry(pool_name);
                    // The local `pool` still owns the old pool, so its address cannot be reused
                    // and this pointer comparison reliably tells old from new.
                    if (current && *current == pool) recreate_pool(pool_name);
                }
                PoolPtr rebuilt = entry(pool_name).value_or(nullptr);
                if (rebuilt) {
                    ConnPtr fresh = rebuilt->take(key);
                    // The flag records where a connection came from: true for a pool, false for
                    // the direct one below.
                    if (fresh) connection_tracking().set(fresh->serial(), true);
                    return fresh;
                }
                // Reached when the rebuild left no usable pool; the caller then gets a connection
                // that belongs to no pool.
                auto cfg = config();
                if (!cfg) throw common::RuntimeError("connection parameters are not available");
                ConnPtr direct = seams_.connect(pg::conn_params_from(*cfg));
                connection_tracking().set(direct->serial(), false);
                return direct;
            }
            if (conn) {
                connection_tracking().set(conn->serial(), true);
                return conn;
            }
        }
        // Reached when the last attempt got null from the pool, whatever the earlier attempts
        // returned.
        logger().error("연결 획득 실패: 최대 재시도 횟수 초과 (풀: " + pool_name + ")");
        return nullptr;
    } catch (const std::exception &e) {
        logger().info("❌ 연결 획득 실패 (풀: " + pool_name + "): " + e.what());
        return nullptr;
    }
}

void DBPoolManager::return_connection(const ConnPtr &conn, const std::string &pool_name) {
    PoolPtr pool = entry(pool_name).value_or(nullptr);
    if (!pool || !conn) return;
    try {
        if (conn->closed() == 0)
            pool->give_back(conn, seams_.thread_key(), false);
        else
            logger().info("⚠️ 이미 닫힌 연결은 풀에 반환하지 않음 (풀: " + pool_name + ")");
    } catch (const std::exception &e) {
        std::string text = e.what();
        // The branch is chosen by the message text, so it depends on the pool's error keeping this
        // phrase. A connection the pool does not know cannot be stored there, so it is closed
        // instead.
        if (text.find("unkeyed connection") != std::string::npos) {
            logger().info("⚠️ 키가 없는 연결을 직접 닫음 (풀: " + pool_name + "): " + text);
            try {
                if (conn->closed() == 0) conn->close();
            } catch (const std::exception &) {
            }
        } else {
            logger().info("❌ 연결 반환 실패 (풀: " + pool_name + "): " + text);
            if (conn->closed() == 0) conn->close();
        }
    }
}

// Does not take the rebuild mutex itself: get_connection already holds it when calling, and a
// second lock on the same thread would deadlock.
void DBPoolManager::recreate_pool(const std::string &pool_name) {
    PoolPtr old = entry(pool_name).value_or(nullptr);
    if (old) {
        try {
            old->close_all();
            logger().info("🔄 DB 풀 '" + pool_name + "' 재생성 - 기존 풀 종료 완료");
        } catch (const std::exception &e) {
            logger().info("⚠️ DB 풀 '" + pool_name + "' 종료 중 오류 (무시): " + e.what());
        }
        std::unique_lock<std::shared_mutex> w(pools_mu_);
        for (auto it = pools_.begin(); it != pools_.end(); ++it) {
            // Matching the pool as well as the name spares a newer pool that another thread may
            // have stored while the old one was closing. The entry has to go, or
            // get_or_create_pool would return the closed pool.
            if (it->first == pool_name && it->second == old) {
                pools_.erase(it);
                break;
            }
        }
    }
    // If this creation fails, it leaves a null entry, which is what sends the waiting
    // get_connection to its direct connection.
    get_or_create_pool(pool_name);
    logger().info("🔄 DB 풀 '" + pool_name + "' 재생성 완료");
}

void DBPoolManager::drop_idle_connections(const std::string &pool_name) {
    // An unknown name or a failed pool is skipped; no pool is created just to be emptied.
    if (PoolPtr pool = entry(pool_name).value_or(nullptr)) pool->drop_idle();
}

void DBPoolManager::close_all_pools() {
    // Iterates over a copy, so pools_mu_ is not held during the closing. An error in one pool is
    // logged and the rest are still closed.
    for (const auto &[name, pool] : pools()) {
        if (!pool) continue;
        try {
            pool->close_all();
            logger().info("🔗 DB 풀 '" + name + "' 종료 완료");
        } catch (const std::exception &e) {
            logger().info("❌ DB 풀 '" + name + "' 종료 실패: " + e.what());
        }
    }
    std::unique_lock<std::shared_mutex> w(pools_mu_);
    // Also forgets failed creations, so the next request for such a name tries again.
    pools_.clear();
}

namespace {

std::mutex g_globals_mu;
std::shared_ptr<DBPoolManager> g_instance;  // `_instance`
std::shared_ptr<DBPoolManager> g_manager;   // `_db_pool_manager`
PoolPtr g_global_pool;                      // `_global_db_pool`
std::mutex g_class_lock;                    // guards the instance's creation

std::shared_ptr<DBPoolManager> instance() {
    {
        std::lock_guard<std::mutex> lk(g_globals_mu);
        if (g_instance) return g_instance;
    }
    std::lock_guard<std::mutex> cl(g_class_lock);
    // g_class_lock is taken before g_globals_mu, and the pointer is checked again because another
    // thread may have created the instance in between.
    std::lock_guard<std::mutex> lk(g_globals_mu);
    if (!g_instance) g_instance = std::make_shared<DBPoolManager>(default_pool_manager_seams());
    return g_instance;
}

}  // namespace

std::shared_ptr<DBPoolManager> get_db_pool_manager() {
    {
        std::lock_guard<std::mutex> lk(g_globals_mu);
        if (g_manager) return g_manager;
    }
    auto m = instance();
    // Runs without g_globals_mu, since it reads the configuration. If it throws, g_manager stays
    // null; the next call finds the same instance already marked initialised and publishes it.
    m->initialize();
    std::lock_guard<std::mutex> lk(g_globals_mu);
    g_manager = m;
    return g_manager;
}

std::shared_ptr<DBPoolManager> construct_db_pool_manager() {
    auto m = instance();
    m->initialize();
    return m;
}

std::shared_ptr<DBPoolManager> db_pool_manager_if_created() {
    std::lock_guard<std::mutex> lk(g_globals_mu);
    return g_manager;
}

PoolPtr init_global_db_pool() {
    {
        std::lock_guard<std::mutex> lk(g_globals_mu);
        if (g_global_pool) return g_global_pool;
    }
    PoolPtr pool = get_db_pool_manager()->get_or_create_pool("docmill");
    std::lock_guard<std::mutex> lk(g_globals_mu);
    // A failed creation never overwrites a pool that is already set. Two threads arriving together
    // get the same pool, because the manager keeps one per name.
    if (pool) g_global_pool = pool;
    return g_global_pool;
}

PoolPtr global_db_pool() {
    std::lock_guard<std::mutex> lk(g_globals_mu);
    return g_global_pool;
}

}  // namespace docmill::store
