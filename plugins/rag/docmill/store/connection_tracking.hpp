// `_connection_tracking`: for every connection handed out by the pools and the
// store, whether it goes back to a pool (true) or is a direct connection to be
// closed (false). Keyed by the connection's serial number, which is never reused.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace docmill::store {

class ConnectionTracking {
  public:
    void set(uint64_t serial, bool pooled);
    // Records "pooled" unless the connection is already recorded as direct.
    void set_pooled_unless_direct(uint64_t serial);
    std::optional<bool> get(uint64_t serial) const;
    void remove(uint64_t serial);
    size_t size() const;
    std::vector<std::pair<uint64_t, bool>> snapshot() const;

  private:
    mutable std::mutex mu_;
    std::vector<std::pair<uint64_t, bool>> entries_;  // insertion order, like a dict
};

ConnectionTracking &connection_tracking();

}  // namespace docmill::store
