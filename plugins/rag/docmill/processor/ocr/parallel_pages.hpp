// The pages a route queued, saved by a few worker threads at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace docmill::ocr {

// Saves pages 0..count-1 with `save(i)` (the chunks it stored) on up to
// `workers` threads, each taking the next page in turn, and returns the sum.
// The first failure stops the others from taking more pages and is rethrown
// once every thread has ended.
template <class Save>
int64_t save_pages_in_parallel(size_t count, size_t workers, const Save &save) {
    std::atomic<size_t> next{0};
    std::atomic<int64_t> sum{0};
    std::mutex fault_lock;
    std::exception_ptr fault;
    auto work = [&] {
        try {
            for (size_t i; (i = next.fetch_add(1)) < count;) sum.fetch_add(save(i));
        } catch (...) {
            std::lock_guard<std::mutex> hold(fault_lock);
            if (!fault) fault = std::current_exception();
            next.store(count);
        }
    };
    const size_t n = std::min(workers, count);
    std::vector<std::thread> threads;
    threads.reserve(n);
    for (size_t i = 0; i < n; ++i) threads.emplace_back(work);
    for (auto &t : threads) t.join();
    if (fault) std::rethrow_exception(fault);
    return sum.load();
}

}  // namespace docmill::ocr
