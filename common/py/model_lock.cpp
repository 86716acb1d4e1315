#include "common/py/model_lock.hpp"

#include <chrono>
#include <memory>

#include "common/errors.hpp"

namespace common::py_util {

bool ModelLock::acquire(bool blocking, double timeout) {
    py::gil_scoped_release nogil;
    std::unique_lock<std::mutex> lk(mutex_);
    if (!blocking) return take();
    if (timeout < 0) {
        free_.wait(lk, [this] { return !locked_; });
        return take();
    }
    if (!free_.wait_for(lk, std::chrono::duration<double>(timeout), [this] { return !locked_; })) return false;
    return take();
}

void ModelLock::release() {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (!locked_) throw RuntimeError("release unlocked lock");
        locked_ = false;
    }
    free_.notify_one();
}

bool ModelLock::locked() {
    // Held for a few instructions by any holder: never a wait worth releasing the GIL for.
    std::lock_guard<std::mutex> lk(mutex_);
    return locked_;
}

bool ModelLock::take() {
    if (locked_) return false;
    locked_ = true;
    return true;
}

void register_model_lock(py::module_ &m, const char *name) {
    // Local to the module: each module that offers a lock class has its own.
    py::class_<ModelLock, std::shared_ptr<ModelLock>> cls(m, name, py::module_local());
    cls.def(py::init<>());
    cls.def("acquire", &ModelLock::acquire, py::arg("blocking") = true, py::arg("timeout") = -1.0);
    cls.def("release", &ModelLock::release);
    cls.def("locked", &ModelLock::locked);
    cls.def("__enter__", [](ModelLock &l) { return l.acquire(true, -1.0); });
    cls.def("__exit__", [](ModelLock &l, py::args) { l.release(); });
}

}  // namespace common::py_util
