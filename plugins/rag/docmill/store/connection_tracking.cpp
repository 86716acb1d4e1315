/*
 * Keeps a mutex-guarded list of serials with their pooled flags, searched linearly; a serial has
 * at most one entry because the search and the insert share one lock.
 */
#include "plugins/rag/docmill/store/connection_tracking.hpp"

#include <algorithm>

namespace docmill::store {

namespace {
template <class V>
auto find(V &entries, uint64_t serial) {
    return std::find_if(entries.begin(), entries.end(), [&](const auto &e) { return e.first == serial; });
}
}  // namespace

void ConnectionTracking::set(uint64_t serial, bool pooled) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = find(entries_, serial);
    if (it != entries_.end())
        it->second = pooled;
    else
        entries_.emplace_back(serial, pooled);
}

// An existing entry is left as it is, so a serial recorded as false stays direct. Holding the lock
// across test and insert keeps a concurrent set() from slipping in between.
void ConnectionTracking::set_pooled_unless_direct(uint64_t serial) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = find(entries_, serial);
    if (it == entries_.end()) entries_.emplace_back(serial, true);
}

std::optional<bool> ConnectionTracking::get(uint64_t serial) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = find(entries_, serial);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void ConnectionTracking::remove(uint64_t serial) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = find(entries_, serial);
    if (it != entries_.end()) entries_.erase(it);
}

size_t ConnectionTracking::size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return entries_.size();
}

// Returns a copy made under the lock, so the caller can walk it while other threads change the
// list.
std::vector<std::pair<uint64_t, bool>> ConnectionTracking::snapshot() const {
    std::lock_guard<std::mutex> lk(mu_);
    return entries_;
}

ConnectionTracking &connection_tracking() {
    static ConnectionTracking tracking;
    return tracking;
}

}  // namespace docmill::store
