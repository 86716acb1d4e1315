// Coroutines between C++ and asyncio. A bound function checks its arguments,
// then returns `run_async(...)`: an object asyncio takes as a coroutine whose
// C++ work runs on an executor thread without the GIL. C++ running off the loop
// awaits a host coroutine with `await_on_loop`. `make_immediate` covers
// coroutines that never suspend.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "common/py/pybind.hpp"

namespace common::py_util {

namespace detail {
struct CancelSignal;
}

// What the C++ work of one bridged call sees. Cancellation is cooperative: a
// CancelledError thrown into the coroutine (task.cancel(), wait_for time-outs)
// or closing it sets the flag; long work polls it between steps.
class CallContext {
  public:
    CallContext(std::shared_ptr<detail::CancelSignal> signal, py::handle loop);

    bool cancelled() const;
    // Throws common::CancelledError (asyncio.CancelledError in Python) once cancelled.
    void throw_if_cancelled() const;
    // Waits up to `timeout`; returns true as soon as the call is cancelled. For
    // pauses between retries that must not outlive a cancellation.
    bool wait_cancelled_for(std::chrono::milliseconds timeout) const;

    // The loop that awaits this call. Touch it only while holding the GIL.
    py::handle loop() const { return loop_; }
    const std::shared_ptr<detail::CancelSignal> &signal() const { return signal_; }

  private:
    std::shared_ptr<detail::CancelSignal> signal_;
    py::handle loop_;
};

// The work runs without the GIL and returns a finisher, which the bridge calls
// with the GIL held to build the Python result. Neither may let a Python object
// it captured be copied or destroyed without the GIL; the bridge destroys the
// work itself with the GIL held.
using AsyncWork = std::function<std::function<py::object()>(const CallContext &)>;

// A coroutine object (send/throw/close/__await__) that submits `work` to
// `executor` (None: the running loop's default executor) on its first step.
// Nothing runs until it is awaited or wrapped in a task. C++ exceptions of the
// work reach the awaiting code through the module's error translator; Python
// exceptions, including CancelledError, KeyboardInterrupt and SystemExit, pass
// through unchanged.
py::object make_coroutine(AsyncWork work, py::object executor = py::none());

// An executor for work that waits: a bridged call whose C++ awaits host
// coroutines, a service or another bridged call. Every submission gets a
// thread of its own, so waiting work never holds a thread that the work it
// waits for needs (a fixed pool of N deadlocks on the N+1st nested wait) and
// never takes one of the loop's default executor. A
// `concurrent.futures.Executor`; one per process, made on first use.
py::object waiting_executor();

// run_async(fn) / run_async(fn, convert): fn(const CallContext &) -> R runs off
// the loop without the GIL; its result becomes Python through `convert(R&&)`
// (default py::cast) with the GIL. A void fn gives None.
template <class Fn, class Convert>
py::object run_async(Fn fn, Convert convert, py::object executor = py::none()) {
    using R = std::invoke_result_t<Fn &, const CallContext &>;
    return make_coroutine(
        [fn = std::move(fn),
         convert = std::move(convert)](const CallContext &ctx) mutable -> std::function<py::object()> {
            if constexpr (std::is_void_v<R>) {
                fn(ctx);
                return [] { return py::object(py::none()); };
            } else {
                auto result = std::make_shared<R>(fn(ctx));
                return [result, convert]() mutable { return py::object(convert(std::move(*result))); };
            }
        },
        std::move(executor));
}

template <class Fn>
py::object run_async(Fn fn) {
    return run_async(std::move(fn), [](auto &&value) { return py::cast(std::forward<decltype(value)>(value)); });
}

// A coroutine whose whole work is `call`, run with the GIL on the first
// send(None) (on the loop thread), its result handed back as StopIteration's
// value. For coroutines that do all their work synchronously.
py::object make_immediate(std::function<py::object()> call);

// From C++ running off the loop (typically inside a run_async work): runs the
// awaitable that `make_awaitable` builds (on the calling thread, with the GIL)
// on `loop` and waits for it with the GIL released; `take_result` receives its result with the GIL. The awaitable's
// exception propagates unchanged. With a context, cancelling the call cancels
// the awaited task and throws common::CancelledError; so does the loop being
// closed before the awaitable finished (looked at every 100 ms, with the GIL
// for the look alone), so no wait outlives its loop. Takes the GIL itself, so
// it may be called with or without it; refuses to run on the loop's own thread,
// which would wait for itself.
void await_on_loop(py::handle loop, const std::function<py::object()> &make_awaitable,
                   const std::function<void(py::handle)> &take_result, const CallContext *ctx = nullptr);

// The same on the loop of a bridged call.
inline void await_on_loop(const CallContext &ctx, const std::function<py::object()> &make_awaitable,
                          const std::function<void(py::handle)> &take_result) {
    await_on_loop(ctx.loop(), make_awaitable, take_result, &ctx);
}

// The same for C++ stages that run without the GIL: the awaitable's failure
// leaves as the edge kit's carrier of the host error (common/py/edge.hpp), so
// it can cross code that holds no GIL.
void await_host(const CallContext &ctx, const std::function<py::object()> &make_awaitable,
                const std::function<void(py::handle)> &take_result);

// A module function `_hold_clock(seconds)` that holds the wall clock of
// common/clock.hpp still (None lets it run), for tests of timestamps.
void add_hold_clock(py::module_ &m);

}  // namespace common::py_util
