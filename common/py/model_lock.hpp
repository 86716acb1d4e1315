// A plain (non-reentrant) lock that Python code and C++ code both take, like
// threading.Lock: the model getters hold it around loading one model. Every
// wait happens with the GIL released, so a holder that needs the GIL (to call
// Python while loading) can always get it.
#pragma once

#include <condition_variable>
#include <mutex>

#include "common/py/pybind.hpp"

namespace common::py_util {

class ModelLock {
  public:
    // threading.Lock.acquire: `timeout` < 0 waits without end. Called with the GIL held.
    bool acquire(bool blocking, double timeout);
    // RuntimeError "release unlocked lock" when free.
    void release();
    bool locked();

  private:
    bool take();
    std::mutex mutex_;
    std::condition_variable free_;
    bool locked_ = false;
};

// Adds the class `name` (acquire, release, locked, a context manager) to `m`.
void register_model_lock(py::module_ &m, const char *name);

}  // namespace common::py_util
