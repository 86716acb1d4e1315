// A test-only extension module exposing small functions built on common/py:
// the async bridge, the argument checker, the singleton helper, the edge kit
// and the binding registry, so pytest can drive them the way the host drives
// the real modules.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/errors.hpp"
#include "common/process.hpp"
#include "common/py/args.hpp"
#include "common/py/async_bridge.hpp"
#include "common/py/edge.hpp"
#include "common/py/interop.hpp"
#include "common/py/pybind.hpp"
#include "common/py/registry.hpp"
#include "common/py/singleton.hpp"
#include "common/text.hpp"

namespace {

using namespace common::py_util;
using std::chrono::milliseconds;

// A gate that bridged calls wait at until Python opens it; counts arrivals so
// a test can see how many calls wait at the same time.
struct Gate {
    // Guards both `arrivals` and `open`; every read and write of them in this module happens with
    // it held.
    std::mutex mutex;
    std::condition_variable cv;
    // Calls that have reached the gate since the last reset. It is not lowered when a call leaves
    // or times out, so it equals the number waiting only while none has left.
    int arrivals = 0;
    bool open = false;
};
Gate &gate() {
    // Allocated once and never deleted, so no destructor runs at process exit while a worker
    // thread may still be blocked on the condition variable.
    static Gate *g = new Gate();
    return *g;
}

// Atomic because work bodies raise these counters while Python reads them from another thread.
// Nothing here resets them, so a test has to compare values before and after.
std::atomic<int> g_cancel_started{0};
std::atomic<int> g_cancel_seen{0};
std::atomic<int> g_immediate_runs{0};

// On Linux this is the value Python's threading.get_ident() reports for the same thread, so the
// two can be compared directly.
uint64_t thread_ident() { return static_cast<uint64_t>(pthread_self()); }

// Matches the exact spelling of the kind. An unlisted kind still throws, as a plain
// std::logic_error, which is what keeps the noreturn promise true.
[[noreturn]] void throw_kind(const std::string &kind, const std::string &message) {
    if (kind == "ValueError") throw common::ValueError(message);
    if (kind == "TypeError") throw common::TypeError(message);
    if (kind == "KeyError") throw common::KeyError(message);
    if (kind == "NotFoundError") throw common::NotFoundError(message);
    if (kind == "PermissionError") throw common::PermissionError(message);
    if (kind == "OSError") throw common::OSError(message);
    if (kind == "TimeoutError") throw common::TimeoutError(message);
    if (kind == "CancelledError") throw common::CancelledError(message);
    if (kind == "RuntimeError") throw common::RuntimeError(message);
    if (kind == "UnicodeDecodeError") throw common::UnicodeDecodeError(message);
    throw std::logic_error(message);
}

struct Registry {
    static std::atomic<int> constructions;
    std::atomic<int> bumps{0};
    Registry() { ++constructions; }
};
std::atomic<int> Registry::constructions{0};

// The static is initialised once even if several threads arrive together, and the heap-held
// pointer keeps one reference for the life of the process. Callers get a copy, so dropping theirs
// never destroys the registry.
std::shared_ptr<Registry> the_registry() {
    static auto *inst = new std::shared_ptr<Registry>(std::make_shared<Registry>());
    return *inst;
}

void bind_bridge(py::module_ &m) {
    m.def(
        "add_later",
        [](py::object a, py::object b, py::object delay_ms) {
            // Arguments arrive as raw objects so that require_int, not pybind11's own conversion,
            // decides what is accepted. The checks run before run_async, and the work captures
            // plain integers, so it touches no Python object.
            int64_t x = require_int(a, "a"), y = require_int(b, "b");
            auto delay = milliseconds(require_int(delay_ms, "delay_ms"));
            return run_async([x, y, delay](const CallContext &ctx) {
                // The delay doubles as the cancellation point: a cancelled call throws here, while
                // an undisturbed one goes on to the sum, so 2 and 3 give 5.
                if (ctx.wait_cancelled_for(delay)) ctx.throw_if_cancelled();
                return x + y;
            });
        },
        py::arg("a"), py::arg("b"), py::arg("delay_ms") = 0);

    m.def("worker_ident", [] { return run_async([](const CallContext &) { return thread_ident(); }); });

    m.def(
        "gate_wait",
        [](py::object timeout_ms, bool waiting) {
            auto timeout = milliseconds(require_int(timeout_ms, "timeout_ms"));
            auto work = [timeout](const CallContext &) {
                Gate &g = gate();
                std::unique_lock<std::mutex> lock(g.mutex);
                // Counted before the wait, so gate_arrivals() can see calls that are still
                // blocked; wait_for gives up the mutex while it sleeps.
                ++g.arrivals;
                g.cv.notify_all();
                // The predicate makes an already open gate pass at once and ignores wakeups caused
                // by other arrivals. False means the timeout ran out with the gate still closed.
                if (!g.cv.wait_for(lock, timeout, [&] { return g.open; }))
                    throw common::TimeoutError("the gate was not opened");
                // Read after the wait, not at arrival: if two calls block and the gate then opens
                // with no further arrival, both return 2.
                return g.arrivals;
            };
            if (!waiting) return run_async(work);
            // The executor follows the result converter in the argument list, so choosing one
            // means spelling out the conversion to a Python int as well.
            return run_async(
                work, [](int n) { return py::int_(n); }, waiting_executor());
        },
        py::arg("timeout_ms"), py::arg("waiting") = false);
    m.def("waiting_executor", [] { return waiting_executor(); });
    m.def("gate_arrivals", [] {
        // Declared before the lock, so it is undone after it: the mutex is released first and the
        // GIL taken back second. Reversing the two would hold the mutex while waiting for the GIL.
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(gate().mutex);
        return gate().arrivals;
    });
    m.def("gate_open", [] {
        py::gil_scoped_release nogil;
        {
            // Setting the flag under the mutex means a waiter cannot test it, miss the change and
            // then sleep through the notification. The block ends before notify_all so that woken
            // threads do not run straight into a held mutex.
            std::lock_guard<std::mutex> lock(gate().mutex);
            gate().open = true;
        }
        gate().cv.notify_all();
    });
    // Nobody is notified here. Reset after earlier waiters have returned: one that was woken but
    // has not yet retested `open` would find it false and go on waiting.
    m.def("gate_reset", [] {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(gate().mutex);
        gate().open = false;
        gate().arrivals = 0;
    });

    m.def(
        "fail_with",
        [](py::object kind, py::object message) {
            std::string k = require_str(kind, "kind"), msg = require_str(message, "message");
            // The lambda has no return statement, so the explicit int gives the work a value type
            // instead of void.
            return run_async([k, msg](const CallContext &) -> int { throw_kind(k, msg); });
        },
        py::arg("kind"), py::arg("message"));

    m.def(
        "wait_for_cancel",
        [](py::object timeout_ms) {
            auto timeout = milliseconds(require_int(timeout_ms, "timeout_ms"));
            return run_async([timeout](const CallContext &ctx) -> std::string {
                // Raised once the work is running, so a test can wait for this count before
                // cancelling and know that the body was reached.
                ++g_cancel_started;
                if (!ctx.wait_cancelled_for(timeout)) return "not cancelled";
                ++g_cancel_seen;
                ctx.throw_if_cancelled();
                return "unreachable";
            });
        },
        py::arg("timeout_ms"));
    // Returns (started, seen). The two loads are separate, so the pair is not a single snapshot
    // while calls are in progress.
    m.def("cancel_stats", [] { return py::make_tuple(g_cancel_started.load(), g_cancel_seen.load()); });

    // The work awaits the host coroutine function `fn(arg)` on the caller's loop.
    m.def(
        "call_host",
        [](py::object fn, py::object arg) {
            std::string text = require_str(arg, "arg");
            return run_async([fn, text](const CallContext &ctx) {
                std::string out;
                // Both callbacks use locals by reference, so this depends on await_on_loop not
                // returning until they have finished. A result that is not a string is rejected by
                // require_str under the name "result".
                await_on_loop(
                    ctx, [&] { return fn(text); }, [&](py::handle r) { out = require_str(r, "result"); });
                return out;
            });
        },
        py::arg("fn"), py::arg("arg"));

    // The same from an ordinary thread that is not the loop's.
    m.def(
        "call_host_blocking",
        [](py::object loop, py::object fn, py::object arg) {
            std::string text = require_str(arg, "arg");
            py::object result;
            // The handle is borrowed, so the callback takes a reference of its own to keep the
            // object alive after it returns. Unlike call_host, any type of result is passed
            // through.
            await_on_loop(
                loop, [&] { return fn(text); }, [&](py::handle r) { result = py::reinterpret_borrow<py::object>(r); });
            return result;
        },
        py::arg("loop"), py::arg("fn"), py::arg("arg"));

    // The work calls back into Python with the GIL; whatever that raises comes back.
    m.def(
        "worker_call",
        [](py::object fn) {
            return run_async([fn](const CallContext &) {
                // Must precede the call to fn. The result is turned into a std::string while the
                // GIL is still held, so no Python object is left over when the scope ends.
                py::gil_scoped_acquire gil;
                return py::str(fn()).cast<std::string>();
            });
        },
        py::arg("fn"));

    m.def(
        "immediate_upper",
        [](py::object text) {
            std::string t = require_str(text, "text");
            return make_immediate([t] {
                // Sits inside the callable, so it counts runs of the body; a call whose text is
                // refused adds nothing.
                ++g_immediate_runs;
                return py::str(common::text::upper(t));
            });
        },
        py::arg("text"));
    m.def("immediate_runs", [] { return g_immediate_runs.load(); });
    m.def(
        "immediate_call", [](py::object fn) { return make_immediate([fn] { return fn(); }); }, py::arg("fn"));
}

void bind_args(py::module_ &m) {
    // Declared: query str, tags list, context dict, user_id Optional[str],
    // max_results int = 1, settings dict = None, error Exception = None, anything Any.
    m.def(
        "check_surface",
        [](py::object query, py::object tags, py::object context, py::object user_id, py::object max_results,
           py::object settings, py::object error, py::object anything) {
            std::string q = require_str(query, "query");
            py::list t = require_list(tags, "tags");
            py::dict c = require_dict(context, "context");
            std::optional<std::string> u = require_optional_str(user_id, "user_id");
            int64_t n = require_int(max_results, "max_results");
            // This and the next check pass true for parameters that default to None. `anything` is
            // deliberately left unchecked.
            check_arg(settings, "settings", ArgKind::dict, true);
            check_arg(error, "error", ArgKind::exception, true);
            // Lists and dicts are reported by size: query "hi", tags ["x", "y"] and an empty
            // context give ("hi", 2, 0, None, 1) with the defaults. Both branches of the
            // conditional are wrapped as py::object because str and none share no common type.
            return py::make_tuple(q, t.size(), c.size(), u ? py::object(py::str(*u)) : py::object(py::none()), n);
        },
        py::arg("query"), py::arg("tags"), py::arg("context"), py::arg("user_id") = py::none(),
        py::arg("max_results") = 1, py::arg("settings") = py::none(), py::arg("error") = py::none(),
        py::arg("anything") = py::none());
    m.def(
        "optional_int", [](py::object v) { return require_optional_int(v, "limit"); }, py::arg("limit") = py::none());
}

void bind_singleton(py::module_ &m) {
    py::class_<Registry, std::shared_ptr<Registry>> cls(m, "Registry", py::dynamic_attr());
    // The constructor is a factory returning the shared pointer, so calling Registry() from Python
    // creates no second C++ object and constructions() cannot exceed 1.
    cls.def(py::init(&the_registry));
    make_singleton(cls, &the_registry);
    cls.def("bump", [](Registry &r) { return ++r.bumps; });
    cls.def_static("constructions", [] { return Registry::constructions.load(); });
}

void bind_edge(py::module_ &m) {
    // fn() runs as a host callback inside C++ work without the GIL; with
    // `guard` that work catches every ordinary error, as logic guards do.
    m.def(
        "through_cpp",
        [](py::object fn, bool guard) {
            return without_gil([&]() -> std::string {
                try {
                    call_python([&] { fn(); });
                } catch (const std::exception &e) {
                    // The bare throw keeps the exception's original type. Exceptions not derived
                    // from std::exception never enter this handler, so they pass through even with
                    // `guard` set.
                    if (!guard) throw;
                    return std::string("guarded: ") + e.what();
                }
                return "ok";
            });
        },
        py::arg("fn"), py::arg("guard") = false);
    m.def("read_str", [](py::object v) { return read_str(v, "text"); });
    m.def("is_own_method", [](py::object self, const std::string &name, py::object function) {
        return common::py_util::is_own_method(self, name.c_str(), function);
    });
    m.def("read_float_vector", [](py::object v) {
        auto r = read_float_vector(v);
        return std::visit(
            [](auto &vec) { return py::make_tuple(sizeof(vec[0]), std::vector<double>(vec.begin(), vec.end())); }, r);
    });
    m.def("errno_message", [](int err, const std::string &path) { return common::errno_message(err, path); });
    m.def("zero_division", [] { throw common::ZeroDivisionError("float division by zero"); });
}

// Groups run by order, ties by name, whatever the order they were added in.
BindingRegistry &test_groups() {
    // Constructed on first use, so a registration made during static initialisation finds it
    // ready.
    static BindingRegistry r;
    return r;
}
void group_b(py::module_ &m) { m.attr("group_log").attr("append")("b"); }
void group_a(py::module_ &m) { m.attr("group_log").attr("append")("a"); }
void group_first(py::module_ &m) { m.attr("group_log").attr("append")("first"); }
// Added out of order on purpose: the resulting log should be first, a, b, because 10 precedes 20
// and group_a sorts before group_b.
BINDING_GROUP(test_groups, 20, group_b);
BINDING_GROUP(test_groups, 20, group_a);
BINDING_GROUP(test_groups, 10, group_first);

// A program run as the modules run theirs: (exit status, standard output).
void bind_process(py::module_ &m) {
    m.def("run_program", [](const std::vector<std::string> &argv) {
        common::process::Result r;
        {
            // Lets other Python threads run while the program does. The block ends before the
            // tuple is built, since creating Python objects needs the GIL again.
            py::gil_scoped_release nogil;
            r = common::process::run(argv);
        }
        // Output is returned as bytes because a program may print something that is not valid
        // UTF-8.
        return py::make_tuple(r.exit_status, py::bytes(r.out));
    });
}

}  // namespace

PYBIND11_MODULE(_common, m) {
    m.doc() = "test hooks for the common library's Python edge";
    install_interop();
    register_error_translator();
    bind_bridge(m);
    bind_args(m);
    bind_singleton(m);
    bind_edge(m);
    bind_process(m);
    // Has to exist before the groups run, since each of them appends its name to this list.
    m.attr("group_log") = py::list();
    test_groups().run(m);
}
