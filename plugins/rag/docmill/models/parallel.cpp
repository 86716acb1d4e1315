#include "plugins/rag/docmill/models/parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/signal_mask.hpp"

namespace docmill::models {
namespace {

struct Region {
    const std::function<void(size_t)> *task = nullptr;
    size_t count = 0;
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::exception_ptr error;

    // Claims and runs tasks until none is left. A helper that arrives after the
    // last claim touches nothing but the counters, so the caller may already have
    // returned (and `task` be gone) by then.
    void work() {
        for (;;) {
            size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            try {
                (*task)(i);
            } catch (...) {
                std::lock_guard<std::mutex> lk(mutex);
                if (!error) error = std::current_exception();
            }
            if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
                std::lock_guard<std::mutex> lk(mutex);
                finished.notify_all();
            }
        }
    }
};

class Pool {
  public:
    static Pool &instance() {
        // Never destroyed: helpers may still be parked while the process exits.
        static Pool *pool = new Pool(std::max(0, available_cores() - 1));
        return *pool;
    }

    size_t size() const { return workers_; }

    void submit(const std::shared_ptr<Region> &region, size_t helpers) {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            for (size_t i = 0; i < helpers; ++i) queue_.push_back(region);
        }
        if (helpers == 1)
            wake_.notify_one();
        else
            wake_.notify_all();
    }

  private:
    // The helpers outlive every call and run no program: they hold SIGTERM
    // back, so that one sent to the process while its main thread holds it
    // back (a host's handler being put back) waits for that thread.
    explicit Pool(int workers) : workers_(static_cast<size_t>(workers)) {
        for (size_t i = 0; i < workers_; ++i) common::signal_mask::thread_holding_sigterm([this] { loop(); }).detach();
    }

    void loop() {
        for (;;) {
            std::shared_ptr<Region> region;
            {
                std::unique_lock<std::mutex> lk(mutex_);
                wake_.wait(lk, [this] { return !queue_.empty(); });
                region = std::move(queue_.front());
                queue_.pop_front();
            }
            region->work();
        }
    }

    size_t workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Region>> queue_;
};

}  // namespace

int available_cores() {
    static const int cores = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0) {
            int n = CPU_COUNT(&set);
            if (n > 0) return n;
        }
        unsigned hc = std::thread::hardware_concurrency();
        return hc ? static_cast<int>(hc) : 1;
    }();
    return cores;
}

void parallel_for(size_t count, int threads, const std::function<void(size_t)> &task) {
    if (count == 0) return;
    size_t helpers = threads > 1 ? std::min<size_t>(static_cast<size_t>(threads) - 1, count - 1) : 0;
    if (helpers) helpers = std::min(helpers, Pool::instance().size());
    if (helpers == 0) {
        for (size_t i = 0; i < count; ++i) task(i);
        return;
    }
    auto region = std::make_shared<Region>();
    region->task = &task;
    region->count = count;
    Pool::instance().submit(region, helpers);
    region->work();
    std::unique_lock<std::mutex> lk(region->mutex);
    region->finished.wait(lk, [&] { return region->done.load(std::memory_order_acquire) == count; });
    if (region->error) std::rethrow_exception(region->error);
}

}  // namespace docmill::models
