// Pool bounds from the two size settings within the machine's CPU and memory limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace docmill::store {

struct SystemFacts {
    std::optional<int64_t> cpu_count;  // nullopt when it cannot be determined
    uint64_t memory_bytes = 0;
};

// The logical CPU count and total physical memory of this machine.
SystemFacts read_system_facts();

struct PoolSizing {
    int64_t min_conn;
    int64_t max_conn;
};

// `max_setting`/`min_setting` are the configured texts (nullopt or empty: the
// defaults "100" and "10"). Throws common::ValueError for a setting that is not
// an integer and common::RuntimeError when the CPU count is unknown.
PoolSizing compute_pool_sizing(const std::optional<std::string> &max_setting,
                               const std::optional<std::string> &min_setting, const SystemFacts &facts);

}  // namespace docmill::store
