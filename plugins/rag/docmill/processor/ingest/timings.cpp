/*
 * Sums nanoseconds per phase and counts calls in process-wide atomics, so threads add without a
 * lock. Relaxed order suffices because no other data depends on these counters; a snapshot or
 * reset made while calls run may mix moments.
 */
#include "plugins/rag/docmill/processor/ingest/timings.hpp"

#include <atomic>

namespace docmill::ingest {

namespace {
std::array<std::atomic<int64_t>, static_cast<size_t>(Phase::COUNT_)> g_ns{};
std::atomic<int64_t> g_calls{0};
}  // namespace

void add_time(Phase phase, int64_t ns) { g_ns[static_cast<size_t>(phase)].fetch_add(ns, std::memory_order_relaxed); }

void count_call() { g_calls.fetch_add(1, std::memory_order_relaxed); }

TimingTotals timing_totals() {
    TimingTotals t;
    for (size_t i = 0; i < t.ns.size(); ++i) t.ns[i] = g_ns[i].load(std::memory_order_relaxed);
    t.calls = g_calls.load(std::memory_order_relaxed);
    return t;
}

void reset_timings() {
    for (auto &n : g_ns) n.store(0, std::memory_order_relaxed);
    g_calls.store(0, std::memory_order_relaxed);
}

}  // namespace docmill::ingest
