// A thread-safe connection pool whose connections are lent under a key (the
// borrowing thread's identifier): a key holds at most one connection, and a
// take under a key that holds one hands out that same connection.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/pg/connection.hpp"

namespace common::pg {

class KeyedPool {
  public:
    virtual ~KeyedPool() = default;
    // The key's connection while it holds one, else a free or new one, which the
    // key then holds. May answer a connection that has since closed. Throws
    // PoolError when exhausted or closed, OperationalError when a new connection fails.
    virtual std::shared_ptr<Connection> take(uint64_t key) = 0;
    // Frees the key that holds `conn` and keeps the connection for reuse, or
    // closes it when asked to, when it is closed or when its session is broken.
    // Throws PoolError "trying to put unkeyed connection" when no key holds it.
    virtual void give_back(const std::shared_ptr<Connection> &conn, uint64_t key, bool close) = 0;
    // Closes every connection, lent or free; later takes fail.
    virtual void close_all() = 0;
    // Closes the connections waiting for a borrower: once the server was found
    // to have ended one idle session (a restart), the others are suspect.
    virtual void drop_idle() {}
};

class ThreadedPool : public KeyedPool {
  public:
    // Opens `min_conn` connections at once (throws what the first failing connect throws).
    ThreadedPool(int64_t min_conn, int64_t max_conn, ConnParams params);
    ~ThreadedPool() override;

    std::shared_ptr<Connection> take(uint64_t key) override;
    void give_back(const std::shared_ptr<Connection> &conn, uint64_t key, bool close) override;
    void close_all() override;
    void drop_idle() override;

    int64_t min_conn() const { return min_conn_; }
    int64_t max_conn() const { return max_conn_; }
    bool closed() const;

  private:
    const int64_t min_conn_;
    const int64_t max_conn_;
    const ConnParams params_;
    mutable std::mutex mu_;
    bool closed_ = false;
    int64_t opening_ = 0;  // connects in progress, counted against max_conn
    std::deque<std::shared_ptr<Connection>> free_;
    std::unordered_map<uint64_t, std::shared_ptr<Connection>> lent_;  // key -> connection
    std::unordered_map<uint64_t, uint64_t> key_of_;                   // connection serial -> key
};

}  // namespace common::pg
