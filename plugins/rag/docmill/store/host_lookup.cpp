/*
 * Keeps one process-wide lookup function behind a mutex; callers receive a copy and run it after
 * the lock is released, so it may call these functions itself.
 */
#include "plugins/rag/docmill/store/host_lookup.hpp"

#include <mutex>

namespace docmill::store {

namespace {
std::mutex g_lookup_mu;
VarLookup g_lookup;
}  // namespace

void set_host_lookup(VarLookup lookup) {
    std::lock_guard<std::mutex> lk(g_lookup_mu);
    g_lookup = std::move(lookup);
}

VarLookup host_lookup() {
    std::lock_guard<std::mutex> lk(g_lookup_mu);
    if (g_lookup) return g_lookup;
    return [](const std::string &) -> std::optional<std::string> { return std::nullopt; };
}

}  // namespace docmill::store
