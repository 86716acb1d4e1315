// Fork-join over one process-wide pool of helper threads. A parallel region runs
// on the calling thread plus at most `threads - 1` helpers; concurrent callers
// share the same helpers, so the process never runs more compute threads than
// cores plus callers, however many threads embed at once.
#pragma once

#include <cstddef>
#include <functional>

namespace docmill::models {

// Cores this process may run on (its CPU affinity), at least 1.
int available_cores();

// Runs task(i) for every i in [0, count), on up to `threads` threads (the caller
// included). Tasks are claimed one by one, so a caller whose helpers are busy
// with another region simply runs the remaining tasks itself. The first
// exception thrown by a task is rethrown here after every started task ended.
void parallel_for(size_t count, int threads, const std::function<void(size_t)> &task);

}  // namespace docmill::models
