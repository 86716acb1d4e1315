#include "common/py/async_bridge.hpp"

#include <pybind11/eval.h>

#include <condition_variable>
#include <mutex>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/py/edge.hpp"
#include "common/py/made_once.hpp"

namespace common::py_util {

namespace detail {

// Pure C++ (no Python object inside), so a late done-callback or a worker may
// drop the last reference anywhere. Waits on it happen without the GIL; the
// lock is only ever held for a few instructions, so taking it with the GIL held
// cannot deadlock.
struct CancelSignal {
    std::mutex mutex;
    std::condition_variable cv;
    bool cancelled = false;

    void cancel() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            cancelled = true;
        }
        cv.notify_all();
    }
};

}  // namespace detail

using detail::CancelSignal;

CallContext::CallContext(std::shared_ptr<CancelSignal> signal, py::handle loop)
    : signal_(std::move(signal)), loop_(loop) {}

bool CallContext::cancelled() const {
    std::lock_guard<std::mutex> lock(signal_->mutex);
    return signal_->cancelled;
}

void CallContext::throw_if_cancelled() const {
    if (cancelled()) throw CancelledError("the awaiting coroutine was cancelled");
}

bool CallContext::wait_cancelled_for(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(signal_->mutex);
    return signal_->cv.wait_for(lock, timeout, [this] { return signal_->cancelled; });
}

namespace {

// How often a thread waiting on a loop looks whether the loop was closed.
constexpr std::chrono::milliseconds LOOP_LOOK_INTERVAL{100};

// Python helpers the bridge needs: a generator to raise a thrown exception with
// exactly a generator's rules, and a coroutine that awaits any awaitable (for
// run_coroutine_threadsafe, which takes coroutines only). Leaked on purpose:
// they must never be destroyed after the interpreter.
struct Helpers {
    py::object raiser;
    py::object await_any;
};

const Helpers &helpers() {
    static Helpers *h = nullptr;  // made under the GIL, see made_once_under_gil
    return made_once_under_gil(h, [] {
        py::dict scope;
        scope["__builtins__"] = py::module_::import("builtins");
        py::exec(R"(
def raiser():
    yield

async def await_any(awaitable):
    return await awaitable
)",
                 scope);
        return Helpers{scope["raiser"], scope["await_any"]};
    });
}

// Raises what throw(*args) names, with the checks and normalisation Python
// applies to generator.throw.
[[noreturn]] void raise_thrown(const py::args &args) {
    helpers().raiser().attr("throw")(*args);
    throw std::logic_error("generator.throw returned");  // unreachable: a fresh generator re-raises
}

// Shared by the coroutine object and the executor job. Destroyed with the GIL
// held: its owners are the coroutine and the job's Python callable.
struct CallState {
    AsyncWork work;
    std::shared_ptr<CancelSignal> signal = std::make_shared<CancelSignal>();
    py::object loop;
};

class NativeCoroutine {
  public:
    NativeCoroutine(AsyncWork work, py::object executor)
        : state_(std::make_shared<CallState>()), executor_(std::move(executor)) {
        state_->work = std::move(work);
    }
    NativeCoroutine(NativeCoroutine &&) = default;
    // Dropped while its work still runs (a task garbage-collected, a loop
    // closed without cancelling): the work has nobody to report to.
    ~NativeCoroutine() {
        if (state_ && phase_ == Phase::running) state_->signal->cancel();
    }

    py::object send(py::object value) {
        switch (phase_) {
            case Phase::finished:
                throw std::runtime_error("cannot reuse already awaited coroutine");
            case Phase::fresh:
                if (!value.is_none()) throw py::type_error("can't send non-None value to a just-started coroutine");
                return step([this] {
                    start();
                    return inner_.attr("send")(py::none());
                });
            case Phase::running:
                break;
        }
        return step([&] { return inner_.attr("send")(value); });
    }

    py::object throw_(const py::args &args) {
        // Whatever is thrown in, nobody will take the work's result any more.
        state_->signal->cancel();
        if (phase_ != Phase::running) {
            finish();
            raise_thrown(args);
        }
        return step([&] {
            future_.attr("cancel")();
            return inner_.attr("throw")(*args);
        });
    }

    void close() {
        if (phase_ == Phase::running) {
            state_->signal->cancel();
            future_.attr("cancel")();
        }
        finish();
    }

  private:
    enum class Phase { fresh, running, finished };

    void start() {
        py::object loop = import_cached("asyncio").attr("get_running_loop")();
        state_->loop = loop;
        // The job owns the state too, so the work outlives a coroutine that is
        // dropped while its thread still runs.
        py::cpp_function job([state = state_]() -> py::object {
            std::function<py::object()> finisher;
            {
                py::gil_scoped_release nogil;
                CallContext ctx(state->signal, state->loop);
                finisher = state->work(ctx);
            }
            py::object result = finisher();
            finisher = nullptr;  // captured values go while the GIL is held
            return result;
        });
        future_ = loop.attr("run_in_executor")(executor_, job);
        inner_ = future_.attr("__await__")();
        phase_ = Phase::running;
    }

    // Runs one step of the awaited future's iterator. When it ends (with the
    // result as StopIteration or with an exception) the coroutine is finished
    // and lets go of the future, which breaks the task/future/coroutine cycle.
    template <class F>
    py::object step(F &&f) {
        try {
            return f();
        } catch (...) {
            finish();
            throw;
        }
    }

    void finish() {
        phase_ = Phase::finished;
        inner_ = py::object();
        future_ = py::object();
        executor_ = py::object();
    }

    std::shared_ptr<CallState> state_;
    py::object executor_;
    py::object future_;
    py::object inner_;
    Phase phase_ = Phase::fresh;
};

class ImmediateCoroutine {
  public:
    explicit ImmediateCoroutine(std::function<py::object()> call) : call_(std::move(call)) {}

    py::object send(py::object value) {
        if (!call_) throw std::runtime_error("cannot reuse already awaited coroutine");
        if (!value.is_none()) throw py::type_error("can't send non-None value to a just-started coroutine");
        auto call = std::move(call_);
        call_ = nullptr;
        py::object result = call();
        // An instance, not PyErr_SetObject(StopIteration, result): a tuple
        // result would otherwise be unpacked into the exception's arguments.
        PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, result.ptr());
        if (!stop) throw py::error_already_set();
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
        throw py::error_already_set();
    }

    py::object throw_(const py::args &args) {
        call_ = nullptr;
        raise_thrown(args);
    }

    void close() { call_ = nullptr; }

  private:
    std::function<py::object()> call_;
};

template <class T>
void define_coroutine_protocol(py::class_<T> &cls) {
    cls.def("send", &T::send, py::arg("value"))
        .def("throw", &T::throw_)
        .def("close", &T::close)
        .def("__await__", [](py::object self) { return self; })
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](T &self) { return self.send(py::none()); });
}

// The classes are local to each extension module that links this library, so
// docmill and plancraft can both register them in one process.
void register_types() {
    static bool done = false;  // guarded by the GIL
    if (done) return;
    auto *scope = new py::module_(py::reinterpret_steal<py::module_>(PyModule_New("native_async")));  // leaked
    py::class_<NativeCoroutine> native(*scope, "NativeCoroutine", py::module_local());
    define_coroutine_protocol(native);
    py::class_<ImmediateCoroutine> immediate(*scope, "ImmediateCoroutine", py::module_local());
    define_coroutine_protocol(immediate);
    done = true;
}

}  // namespace

py::object make_coroutine(AsyncWork work, py::object executor) {
    register_types();
    return py::cast(NativeCoroutine(std::move(work), std::move(executor)));
}

namespace {

// One submission's thread: what a thread pool's work item does, on a thread
// that ends with it.
void run_work_item(py::object future, py::object fn, py::tuple args, py::dict kwargs) {
    if (!future.attr("set_running_or_notify_cancel")().cast<bool>()) return;
    py::object result;
    try {
        result = fn(*args, **kwargs);
    } catch (py::error_already_set &e) {
        future.attr("set_exception")(e.value());
        return;
    }
    future.attr("set_result")(result);
}

py::object make_waiting_executor() {
    using namespace pybind11::literals;
    py::object futures = import_cached("concurrent.futures");
    py::object threading = import_cached("threading");
    py::object future_type = futures.attr("Future");
    py::object thread_type = threading.attr("Thread");
    py::object runner = py::cpp_function(&run_work_item);
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type))(
        "WaitingExecutor", py::make_tuple(futures.attr("Executor")), py::dict());
    py::object executor = cls();
    // Not daemon threads, as a thread pool's: the interpreter lets running
    // work finish at exit.
    executor.attr("submit") =
        py::cpp_function([future_type, thread_type, runner](py::object fn, py::args args, py::kwargs kwargs) {
            py::object future = future_type();
            thread_type("target"_a = runner, "args"_a = py::make_tuple(future, fn, args, kwargs),
                        "name"_a = "waiting-work", "daemon"_a = false)
                .attr("start")();
            return future;
        });
    return executor;
}

}  // namespace

py::object waiting_executor() {
    static py::object *executor = nullptr;
    return made_once_under_gil(executor, make_waiting_executor);
}

py::object make_immediate(std::function<py::object()> call) {
    register_types();
    return py::cast(ImmediateCoroutine(std::move(call)));
}

void await_on_loop(py::handle loop, const std::function<py::object()> &make_awaitable,
                   const std::function<void(py::handle)> &take_result, const CallContext *ctx) {
    py::gil_scoped_acquire gil;
    py::object asyncio = import_cached("asyncio");
    if (asyncio.attr("_get_running_loop")().is(loop))
        throw RuntimeError("await_on_loop called on the loop's own thread, which would wait for itself");

    py::object awaitable = make_awaitable();
    if (!asyncio.attr("iscoroutine")(awaitable).cast<bool>()) awaitable = helpers().await_any(awaitable);
    py::object future = asyncio.attr("run_coroutine_threadsafe")(awaitable, loop);

    std::shared_ptr<CancelSignal> signal = ctx ? ctx->signal() : std::make_shared<CancelSignal>();
    auto done = std::make_shared<bool>(false);  // guarded by signal->mutex
    future.attr("add_done_callback")(py::cpp_function([signal, done](py::handle) {
        {
            std::lock_guard<std::mutex> lock(signal->mutex);
            *done = true;
        }
        signal->cv.notify_all();
    }));

    // No wait outlives its loop: a loop closed with the awaitable neither
    // finished nor cancelled (asyncio.run ending on an interrupt while a
    // thread was still submitting) would never run the done-callback, and the
    // thread would hold up the interpreter's exit for good. The wait looks at
    // the loop now and then, taking the GIL only for that look.
    bool cancelled, loop_closed = false;
    {
        py::gil_scoped_release nogil;
        std::unique_lock<std::mutex> lock(signal->mutex);
        while (!signal->cv.wait_for(lock, LOOP_LOOK_INTERVAL, [&] { return *done || signal->cancelled; })) {
            lock.unlock();
            {
                py::gil_scoped_acquire look;
                loop_closed = loop.attr("is_closed")().cast<bool>();
            }
            lock.lock();
            if (loop_closed) break;
        }
        cancelled = !*done;
    }
    if (cancelled) {
        future.attr("cancel")();
        if (loop_closed) throw CancelledError("the event loop awaited was closed");
        throw CancelledError("the awaiting coroutine was cancelled");
    }
    // An awaitable that was cancelled (or raised CancelledError) leaves the
    // thread-safe future cancelled, whose result() raises
    // concurrent.futures.CancelledError, an ordinary Exception that guards
    // would swallow: the caller must see asyncio's CancelledError.
    if (future.attr("cancelled")().cast<bool>()) throw CancelledError("the awaited coroutine was cancelled");
    take_result(future.attr("result")());
}

void await_host(const CallContext &ctx, const std::function<py::object()> &make_awaitable,
                const std::function<void(py::handle)> &take_result) {
    try {
        await_on_loop(ctx, make_awaitable, take_result);
    } catch (py::error_already_set &e) {
        py::gil_scoped_acquire gil;
        throw_host_error(e);
    }
}

void add_hold_clock(py::module_ &m) {
    m.def(
        "_hold_clock",
        [](py::object seconds) {
            clock::hold(seconds.is_none() ? std::nullopt : std::optional<double>(py::float_(seconds).cast<double>()));
        },
        py::arg("seconds"));
}

}  // namespace common::py_util
