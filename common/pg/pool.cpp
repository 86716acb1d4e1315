/*
 * Lends database connections to keys and takes them back for reuse. A connection moves from free_
 * to lent_ in take and back in give_back, with key_of_ as the reverse index, so lent_ and key_of_
 * must change together. The mutex guards all three and the counters, but is released around
 * connecting, rolling back and most closing; whatever was decided before such a gap is checked
 * again after it.
 */
#include "common/pg/pool.hpp"

#include "common/pg/errors.hpp"

namespace common::pg {

ThreadedPool::ThreadedPool(int64_t min_conn, int64_t max_conn, ConnParams params)
    : min_conn_(min_conn), max_conn_(max_conn), params_(std::move(params)) {
    for (int64_t i = 0; i < min_conn_; ++i) {
        try {
            free_.push_back(Connection::open(params_));
        } catch (...) {
            // The destructor does not run when a constructor throws, so the connections already
            // opened are closed here.
            for (auto &c : free_) c->close();
            throw;
        }
    }
}

ThreadedPool::~ThreadedPool() {
    for (auto &c : free_) c->close();
    for (auto &[key, c] : lent_) c->close();
}

std::shared_ptr<Connection> ThreadedPool::take(uint64_t key) {
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_) throw PoolError("connection pool is closed");
    if (auto it = lent_.find(key); it != lent_.end()) return it->second;
    std::shared_ptr<Connection> conn;
    while (!free_.empty()) {
        // Most recently returned first: its session is the warmest.
        conn = std::move(free_.back());
        free_.pop_back();
        // A connection whose session the server ended while it waited here (a
        // restart, an idle kill) is dropped rather than lent to fail; closing
        // a dead socket does not wait.
        if (!conn->ended_while_idle()) break;
        conn->close();
        conn = nullptr;
    }
    if (!conn) {
        // free_ is empty by now. With a maximum of 5, four lent and one still opening, this take
        // throws at once; it does not wait for a return.
        if (static_cast<int64_t>(lent_.size()) + opening_ >= max_conn_) throw PoolError("connection pool exhausted");
        ++opening_;
        // Connecting can be slow, so other threads get the lock meanwhile; opening_ holds this
        // connection's place in the limit.
        lk.unlock();
        try {
            conn = Connection::open(params_);
        } catch (...) {
            lk.lock();
            --opening_;
            throw;
        }
        lk.lock();
        --opening_;
        // close_all may have run during the connect and could not see this connection, which is in
        // no container yet.
        if (closed_) {
            lk.unlock();
            conn->close();
            throw PoolError("connection pool is closed");
        }
    }
    lent_[key] = conn;
    key_of_[conn->serial()] = key;
    return conn;
}

void ThreadedPool::give_back(const std::shared_ptr<Connection> &conn, uint64_t key, bool close) {
    if (!conn) throw PoolError("trying to put unkeyed connection");
    std::unique_lock<std::mutex> lk(mu_);
    auto kit = key_of_.find(conn->serial());
    if (kit == key_of_.end()) throw PoolError("trying to put unkeyed connection");
    // The key the connection is really lent under: a give-back from another
    // thread must free the borrower's key, not the caller's.
    uint64_t owner = kit->second;
    // Unlisted before the rollback, so a second give-back of the same connection throws.
    key_of_.erase(kit);
    lent_.erase(owner);
    bool pool_closed = closed_;
    lk.unlock();

    bool keep = !close && !pool_closed && conn->closed() == 0;
    if (keep) {
        TxStatus st = conn->transaction_status();
        // ACTIVE means a statement is still running and UNKNOWN a bad connection; neither can be
        // rolled back here. An open or failed transaction can, and is then kept.
        if (st == TxStatus::UNKNOWN || st == TxStatus::ACTIVE) {
            keep = false;
        } else if (st != TxStatus::IDLE) {
            try {
                conn->rollback();
            } catch (const std::exception &) {
                keep = false;
            }
            keep = keep && conn->closed() == 0;
        }
    }
    if (!keep) {
        conn->close();
        return;
    }
    lk.lock();
    // The pool may have closed while the lock was released; a connection added now would miss
    // close_all.
    if (closed_) {
        lk.unlock();
        conn->close();
        return;
    }
    free_.push_back(conn);
}

void ThreadedPool::close_all() {
    std::unique_lock<std::mutex> lk(mu_);
    closed_ = true;
    std::deque<std::shared_ptr<Connection>> all = std::move(free_);
    // A moved-from deque has no specified content, so it is emptied explicitly.
    free_.clear();
    for (auto &[key, c] : lent_) all.push_back(c);
    lent_.clear();
    key_of_.clear();
    lk.unlock();
    for (auto &c : all) c->close();
}

// Lent connections are left alone and the pool stays open, so later takes connect afresh.
void ThreadedPool::drop_idle() {
    std::unique_lock<std::mutex> lk(mu_);
    std::deque<std::shared_ptr<Connection>> idle = std::move(free_);
    free_.clear();
    lk.unlock();
    for (auto &c : idle) c->close();
}

bool ThreadedPool::closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
}

}  // namespace common::pg
