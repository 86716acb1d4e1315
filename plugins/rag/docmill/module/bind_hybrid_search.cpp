// The Python face of the hybrid search and of the awaitable embedding
// wrappers: DocumentProcessor.search, _create_embedding_async and
// _create_enhanced_embedding_async. Arguments are checked at the call; the
// search's C++ runs on a thread of the module's own search executor without
// the GIL, reaching Python only through PySearchHost of host_python.hpp.
#include "common/errors.hpp"
#include "common/py/args.hpp"
#include "common/py/async_bridge.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "common/py/value.hpp"
#include "plugins/rag/docmill/module/bind_processor.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/module/host_search.hpp"
#include "plugins/rag/docmill/module/registry.hpp"
#include "plugins/rag/docmill/processor/embedding.hpp"
#include "plugins/rag/docmill/processor/embedding_async.hpp"

namespace docmill::bind {

namespace {

using common::Value;
using common::py_util::import_cached;
using common::py_value::to_python;
using common::py_value::to_value;
namespace se = docmill::search;

// A caller's map as a record; a value JSON cannot hold keeps its str().
Value map_value(const py::dict &d) {
    Value out = Value::object();
    for (auto item : d) {
        // Keys become strings, so 1 and "1" fall on the same entry and the later one wins.
        std::string key = common::py_util::str_of(item.first);
        try {
            // Each value is converted in its own try, so one that cannot be converted falls back
            // to text without affecting its neighbours.
            out[key] = to_value(item.second);
        } catch (py::error_already_set &e) {
            // An interrupt raised during the conversion must reach the caller; falling back to
            // str() here would swallow it.
            if (common::py_util::is_interrupt(e)) throw;
            out[key] = common::py_util::str_of(item.second);
        } catch (const common::Error &) {
            out[key] = common::py_util::str_of(item.second);
        }
    }
    return out;
}

// Copies the arguments into a request that owns its data, then returns an awaitable for the
// search. A map given as None leaves its field at the default, while {} sets it to an empty
// object.
py::object search_py(py::object self, py::object query, py::object user_id, py::object temp_settings,
                     py::object rag_search_scope, py::object optimization_settings, py::object thread_pool,
                     py::object filters) {
    using namespace common::py_util;
    se::HybridRequest req;
    req.query = require_str(query, "query");
    req.user_id = require_optional_str(user_id, "user_id");
    auto temp = require_optional_dict(temp_settings, "temp_settings");
    req.rag_search_scope = require_str(rag_search_scope, "rag_search_scope");
    auto optimization = require_optional_dict(optimization_settings, "optimization_settings");
    auto filter_map = require_optional_dict(filters, "filters");
    // The maps are converted only after all of them have passed their type check, so a wrong
    // filters argument is reported before any conversion work.
    if (temp) req.temp_settings = map_value(*temp);
    if (optimization) req.optimization_settings = map_value(*optimization);
    if (filter_map) req.filters = map_value(*filter_map);
    // The request records merely whether a usable pool was given; the pool object itself goes to
    // the host.
    req.has_thread_pool = common::py_util::truthy(thread_pool);
    // These checks follow the type checks, so a wrong type is reported before a NUL character.
    refuse_nul(req.query, "query");
    refuse_nul(req.user_id, "user_id");
    refuse_nul(req.rag_search_scope, "rag_search_scope");

    return run_async(
        [self, thread_pool, req = std::move(req)](const CallContext &ctx) {
            try {
                PySearchHost host(self, thread_pool, ctx);
                return se::hybrid_search(host, req);
            } catch (const Interrupt &i) {
                // Unwraps the carried exception, so the awaiting code sees the original one.
                std::rethrow_exception(i.original);
            }
        },
        [](std::vector<se::SearchResult> &&results) {
            py::list out;
            for (const auto &r : results) out.append(to_python(r.to_value()));
            return out;
        },
        // The frames wait on host coroutines and on the caller's pool.
        common::py_util::waiting_executor());
}

// ---- the embedding wrappers ---------------------------------------------------

// One awaited wrapper call: the computation on the caller's pool (awaiting
// its future) or inline at the first step; the failure rules of
// embedding_async.hpp applied to whatever the step raised.
class EmbeddingCall {
  public:
    // Only stores its arguments; the computation starts with the first send.
    EmbeddingCall(py::object self, py::object text, py::object metadata, py::object settings, py::object pool,
                  bool enhanced)
        : self_(std::move(self)),
          text_(std::move(text)),
          metadata_(std::move(metadata)),
          settings_(std::move(settings)),
          pool_(std::move(pool)),
          enhanced_(enhanced) {}

    // Follows Python's coroutine protocol: returning a value suspends the caller's await, and
    // raising StopIteration ends it with the result. The first call picks the route and starts the
    // work; later calls pass `value` on to the pool future's iterator.
    py::object send(py::object value) {
        if (phase_ == Phase::finished) throw std::runtime_error("cannot reuse already awaited coroutine");
        if (phase_ == Phase::running) return step([&] { return inner_.attr("send")(value); });
        // Python's rule for a new coroutine. The phase is still fresh at this point, so the object
        // can be started properly afterwards.
        if (!value.is_none()) throw py::type_error("can't send non-None value to a just-started coroutine");
        phase_ = Phase::running;
        py::object result;
        try {
            if (embedding_route(common::py_util::truthy(pool_)) == EmbeddingRoute::POOL) {
                // Without a running loop this raises RuntimeError, which the catch below treats
                // like any other failed computation.
                py::object loop = import_cached("asyncio").attr("get_running_loop")();
                future_ = enhanced_ ? loop.attr("run_in_executor")(pool_, self_.attr("_create_enhanced_embedding"),
                                                                   text_, metadata_, settings_)
                                    : loop.attr("run_in_executor")(pool_, self_.attr("_create_embedding"), text_);
                // future_ is kept beside its iterator because close() needs it for cancelling.
                inner_ = future_.attr("__await__")();
            } else {
                // The inline route computes on the current thread and blocks the event loop
                // meanwhile; the await then ends in this first send without ever suspending.
                result = enhanced_ ? self_.attr("_create_enhanced_embedding")(text_, metadata_, settings_)
                                   : self_.attr("_create_embedding")(text_);
            }
        } catch (py::error_already_set &e) {
            return fail(e);
        }
        // Both endings stay outside the try above. They finish by throwing StopIteration, which is
        // an ordinary Exception, so inside the try a success would be logged and handled as a
        // failure.
        if (inner_) return step([&] { return inner_.attr("send")(py::none()); });
        return complete(result);
    }

    // With a pool future pending, the exception goes into its iterator, and the outcome is treated
    // like that of a send. Otherwise the call ends at once and raises what it was given; a call
    // that was never started ends without computing anything.
    py::object throw_(const py::args &args) {
        if (phase_ == Phase::running && inner_) return step([&] { return inner_.attr("throw")(*args); });
        finish();
        py::object exc = args[0];
        // Python allows either an exception instance or a class here: an instance is raised under
        // its own type, a class without a value.
        if (PyExceptionInstance_Check(exc.ptr()))
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
        else
            PyErr_SetNone(exc.ptr());
        throw py::error_already_set();
    }

    void close() {
        // Cancelling the future does not stop a function already running on a pool thread; its
        // result is just no longer awaited. After a finished call future_ is empty, so closing
        // again does nothing more.
        if (future_) future_.attr("cancel")();
        finish();
    }

  private:
    // Moves forward only. finish() may be reached from any phase, and a finished call refuses
    // another send.
    enum class Phase { fresh, running, finished };

    template <class F>
    py::object step(F &&f) {
        py::object result;
        try {
            // A plain return means the future's iterator has yielded, so the value goes up to the
            // event loop and the phase stays running.
            return f();
        } catch (py::error_already_set &e) {
            // StopIteration is how the iterator delivers its result; any other exception is a
            // failure of the computation.
            if (!e.matches(PyExc_StopIteration)) return fail(e);
            result = e.value().attr("value");
        }
        return complete(result);
    }

    py::object complete(py::object result) {
        try {
            // A result of the wrong type counts as a failed computation: the TypeError goes
            // through fail(), so an enhanced call that returned a list is logged and answered with
            // the fallback.
            bool ok = enhanced_ ? PyDict_Check(result.ptr()) : PyList_Check(result.ptr());
            if (!ok) {
                std::string msg =
                    std::string(enhanced_ ? "enhanced embedding must be a dict" : "embedding must be a list") +
                    ", not " + common::py_util::kind_name(result);
                PyErr_SetString(PyExc_TypeError, msg.c_str());
                throw py::error_already_set();
            }
        } catch (py::error_already_set &e) {
            return fail(e);
        }
        // Outside the try, because the StopIteration thrown here would otherwise be caught and
        // passed to fail().
        return stop_with(result);
    }

    // Called while `e` is being handled: interrupts and cancellation leave
    // untouched; ordinary errors are logged, then raised again (plain) or
    // replaced by the inline fallback (enhanced).
    py::object fail(py::error_already_set &e) {
        // asyncio.CancelledError and KeyboardInterrupt derive from BaseException and not from
        // Exception, so they leave here without a log entry or a fallback.
        if (!e.matches(PyExc_Exception)) {
            finish();
            throw;
        }
        log_embedding_async_failure(enhanced_, common::py_util::str_of(e.value()));
        finish();
        if (!enhanced_) throw;
        // Runs inline on the current thread, even if a pool was given. The call is already
        // finished, and an error raised here goes straight to the awaiting code with no second
        // fallback.
        py::object vector = self_.attr("_create_embedding")(text_);
        return stop_with(to_python(enhanced_embedding_fallback(to_value(vector))));
    }

    // Ends the await with `result`. The exception object is built with the result as its single
    // argument, so its value attribute is exactly that object. PyErr_SetObject takes its own
    // reference, hence the release of the one created here.
    [[noreturn]] py::object stop_with(py::object result) {
        finish();
        PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, result.ptr());
        if (!stop) throw py::error_already_set();
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
        throw py::error_already_set();
    }

    // Drops the future and its iterator but keeps self_ and text_, because fail() still needs them
    // for the fallback after calling this.
    void finish() {
        phase_ = Phase::finished;
        inner_ = py::object();
        future_ = py::object();
    }

    py::object self_, text_, metadata_, settings_, pool_;
    bool enhanced_;
    // Both stay empty on the inline route; send and throw_ test inner_ to tell the two routes
    // apart.
    py::object future_, inner_;
    Phase phase_ = Phase::fresh;
};

// Checks the text and returns an unstarted call. metadata and settings are None because the plain
// route never reads them.
py::object create_embedding_async_py(py::object self, py::object text, py::object thread_pool) {
    common::py_util::require_str(text, "text");
    return py::cast(
        EmbeddingCall(std::move(self), std::move(text), py::none(), py::none(), std::move(thread_pool), false));
}

// Callers pass thread_pool before settings, while the constructor takes settings before the pool,
// so the two change places below.
py::object create_enhanced_embedding_async_py(py::object self, py::object text, py::object metadata,
                                              py::object thread_pool, py::object settings) {
    common::py_util::require_str(text, "text");
    // The checks only serve to raise on a wrong type. Their results are dropped, and the caller's
    // own objects are passed on.
    common::py_util::require_optional_dict(metadata, "metadata");
    common::py_util::require_optional_dict(settings, "settings");
    return py::cast(EmbeddingCall(std::move(self), std::move(text), std::move(metadata), std::move(settings),
                                  std::move(thread_pool), true));
}

void register_hybrid_search(py::module_ &m) {
    // The type has to be registered before either wrapper is called, since py::cast cannot convert
    // an unknown class.
    py::class_<EmbeddingCall> call(m, "_EmbeddingCall");
    // await asks for an iterator through __await__. The object returns itself, and __next__ is a
    // send of None, so it serves both an event loop and a plain iteration.
    call.def("send", &EmbeddingCall::send, py::arg("value"))
        .def("throw", &EmbeddingCall::throw_)
        .def("close", &EmbeddingCall::close)
        .def("__await__", [](py::object self) { return self; })
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](EmbeddingCall &self) { return self.send(py::none()); });

    // Adds the methods to the existing processor class instead of creating a new one.
    auto cls = processor_class(m);
    cls.def("search", &search_py, py::arg("query"), py::arg("user_id") = py::none(),
            py::arg("temp_settings") = py::none(), py::arg("rag_search_scope") = "personal",
            py::arg("optimization_settings") = py::none(), py::arg("thread_pool") = py::none(),
            py::arg("filters") = py::none());
    cls.def("_create_embedding_async", &create_embedding_async_py, py::arg("text"),
            py::arg("thread_pool") = py::none());
    cls.def("_create_enhanced_embedding_async", &create_enhanced_embedding_async_py, py::arg("text"),
            py::arg("metadata") = py::none(), py::arg("thread_pool") = py::none(), py::arg("settings") = py::none());
}

}  // namespace

DOCMILL_BINDING(130, register_hybrid_search);

}  // namespace docmill::bind
