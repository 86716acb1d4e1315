/*
 * Reads the CPU count and physical memory through sysconf, then uses such facts to cap the
 * configured pool bounds, so settings can lower the limits but never raise them.
 */
#include "plugins/rag/docmill/store/pool_sizing.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace docmill::store {

SystemFacts read_system_facts() {
    SystemFacts f;
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure; the count then stays empty, which compute_pool_sizing rejects
    // by throwing.
    if (cpus > 0) f.cpu_count = cpus;
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page_size > 0) f.memory_bytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
    return f;
}

PoolSizing compute_pool_sizing(const std::optional<std::string> &max_setting,
                               const std::optional<std::string> &min_setting, const SystemFacts &facts) {
    auto setting = [](const std::optional<std::string> &v, const char *fallback) {
        return common::text::parse_int(v && !v->empty() ? *v : std::string(fallback));
    };
    int64_t default_max_conn = setting(max_setting, "100");
    int64_t default_min_conn = setting(min_setting, "10");
    if (!facts.cpu_count) throw common::RuntimeError("the number of CPUs cannot be determined");
    int64_t cpu_count = *facts.cpu_count;
    double memory_gb = static_cast<double>(facts.memory_bytes) / 1073741824.0;
    int64_t memory_limit = static_cast<int64_t>(std::trunc(memory_gb * 20));
    // The tightest cap wins: 4 CPUs and 8 GiB give min(80, 160, 500) = 80.
    int64_t system_max_limit = std::min({cpu_count * 20, memory_limit, int64_t{500}});
    // Despite its name this is a ceiling on the minimum: with 2 CPUs it is 5, so the default 10
    // drops to 5.
    int64_t system_min_limit = std::max<int64_t>(cpu_count, 5);
    int64_t max_conn = std::min(default_max_conn, system_max_limit);
    // Including max_conn keeps the minimum from exceeding the maximum.
    int64_t min_conn = std::min({default_min_conn, max_conn, system_min_limit});
    return {min_conn, max_conn};
}

}  // namespace docmill::store
