#include "plugins/rag/docmill/module/host_batch.hpp"

#include "common/errors.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "common/py/value.hpp"
#include "plugins/rag/docmill/module/bind_processor.hpp"
#include "plugins/rag/docmill/module/host_graph.hpp"
#include "plugins/rag/docmill/module/host_ingest.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/module/host_store.hpp"
#include "plugins/rag/docmill/module/page_routes.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::bind {

namespace {

using common::Value;
using common::py_util::call_python;
using common::py_util::CallContext;
using common::py_util::truthy;
using common::py_value::to_python;
namespace ig = docmill::ingest;
namespace bt = docmill::batch;
using namespace pybind11::literals;

// Python objects a run holds between calls, dropped with the GIL.
struct HeldObjects {
    py::object a, b;
    ~HeldObjects() {
        if (!a && !b) return;
        py::gil_scoped_acquire gil;
        a = py::object();
        b = py::object();
    }
};

// await_on_loop reports a host coroutine's failure as a Python error without the GIL.
template <class F>
void await_batch_host(F &&f) {
    try {
        f();
    } catch (py::error_already_set &e) {
        py::gil_scoped_acquire gil;
        common::py_util::throw_host_error(e);
    }
}

// Batch ingestion reads an extraction result more leniently than a single
// file's ingestion: page documents win over a chunk list beside them, a None
// page_content is "", and a `chunks` value that is no list is recorded.
constexpr ResultRules kBatchRules{
    .pages_before_chunks = true, .none_content_is_empty = true, .record_other_chunks = true, .plain_type_name = true};

// The first loaded module, in the registry's order, whose `thread_pool` is
// true; None when there is none or the search fails. GIL held.
py::object published_pool() {
    try {
        py::dict modules = common::py_util::import_cached("sys").attr("modules");
        py::list items(modules.attr("items")());
        for (py::handle item : items) {
            py::handle module = PyTuple_GET_ITEM(item.ptr(), 1);
            // A plain module without the name and without a module __getattr__
            // has no such attribute: known without raising (and formatting) the
            // AttributeError that most of the hundreds of modules would give.
            if (Py_TYPE(module.ptr()) == &PyModule_Type) {
                PyObject *dict = PyModule_GetDict(module.ptr());
                if (!PyDict_GetItemString(dict, "thread_pool") && !PyDict_GetItemString(dict, "__getattr__")) continue;
            }
            PyObject *v = PyObject_GetAttrString(module.ptr(), "thread_pool");
            if (!v) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
                PyErr_Clear();
                continue;
            }
            py::object pool = py::reinterpret_steal<py::object>(v);
            if (truthy(pool)) return pool;
        }
    } catch (py::error_already_set &e) {
        if (common::py_util::is_interrupt(e)) throw;
    }
    return py::none();
}

class PyBatchHost final : public bt::BatchHost {
  public:
    PyBatchHost(py::handle self, const CallContext &ctx) : self_(self), ctx_(ctx) {}

    extract::ExtractResult extract_text(const std::string &file_path) override {
        if (std::optional<extract::ExtractResult> own = own_extract_text(self_, file_path, Value(), kBatchRules))
            return std::move(*own);
        return call_python(
            [&] { return extract_result_of(self_.attr("extract_text")(path_str(file_path)), kBatchRules); });
    }

    Value chunking_strategy() override {
        return call_python([&]() -> Value {
            auto snap = self_.cast<std::shared_ptr<DocumentProcessor>>()->snapshot();
            if (!snap) throw common::TypeError("'DocumentProcessor' object has no attribute 'settings'");
            const Value *v = common::member(snap->settings, "chunking_strategy");
            return v ? *v : Value("default");
        });
    }

    double relevance_score(const std::string &text) override {
        return call_python(
            [&] { return py::float_(self_.attr("calculate_relevance_score")("", text)).cast<double>(); });
    }

    std::string original_modification_date(const std::string &abs_path) override {
        return call_python([&] {
            return common::py_util::str_of(core_module().attr("get_original_modification_date")(path_str(abs_path)));
        });
    }

    Value enhanced_embedding(const std::string &text) override {
        Value out;
        HeldObjects held;  // a: the coroutine, b: the pool
        bool done = false;
        call_python([&] {
            held.b = published_pool();
            held.a = self_.attr("_create_enhanced_embedding_async")(py::str(text), "thread_pool"_a = held.b);
            // Without a pool the module's own wrapper computes inline at its
            // first step: that runs here, on the run's thread, not on the loop.
            py::object own = py::getattr(core_module(), "_EmbeddingCall", py::none());
            if (!held.b.is_none() || own.is_none() || !py::type::of(held.a).is(own)) return;
            try {
                held.a.attr("send")(py::none());
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_StopIteration)) throw;
                out = record_value(e.value().attr("value"));
                done = true;
                return;
            }
            throw common::RuntimeError("the enhanced embedding did not complete");
        });
        if (done) return out;
        await_batch_host([&] {
            common::py_util::await_on_loop(
                ctx_, [&] { return held.a; }, [&](py::handle r) { out = record_value(r); });
        });
        return out;
    }

    Value fresh_settings() override {
        return call_python([&] { return record_map(core_module().attr("get_rag_settings")()); });
    }

    // Single-file ingestion's batched pass, where the awaited wrapper is the
    // processor's own as well (a replaced one decides each chunk itself).
    std::optional<ig::IngestHost::PlainEmbeddings> plain_embeddings(const std::vector<std::string> &inputs) override {
        std::unique_ptr<PyIngestHost> single;
        call_python([&] {
            if (processor_method_is_own(self_, "_create_enhanced_embedding_async"))
                single = std::make_unique<PyIngestHost>(py::reinterpret_borrow<py::object>(self_));
        });
        if (!single) return std::nullopt;
        return single->plain_embeddings(inputs);
    }

    bool image_model_ready() override {
        return call_python([&] {
            py::object model = py::getattr(self_, "image_embedding_model", py::none());
            if (model.is_none()) {
                model = core_module().attr("get_image_embedding_model")();
                self_.attr("image_embedding_model") = model;
            }
            return !model.is_none();
        });
    }

    std::optional<std::vector<double>> image_embedding(const std::string &description) override {
        return call_python([&]() -> std::optional<std::vector<double>> {
            py::object v = core_module().attr("create_image_embedding")(description);
            if (v.is_none()) return std::nullopt;
            return common::py_util::read_double_vector(v);
        });
    }

    void graph_document(const Value &doc_data, const std::string &owner, int64_t i) override {
        HeldObjects held;  // a: the processor
        bool published = false, native = false;
        call_python([&] {
            py::object cls = py::getattr(core_module(), "GraphRAGProcessor", py::none());
            try {
                py::object modules = common::py_util::import_cached("sys").attr("modules");
                py::object main = modules.attr("get")("__main__");
                if (!main.is_none() && py::hasattr(main, "graphrag_processor")) {
                    held.a = main.attr("graphrag_processor");
                    published = true;
                } else {
                    held.a = cls();
                }
            } catch (py::error_already_set &e) {
                if (common::py_util::is_interrupt(e)) throw;
                held.a = cls();
            }
            native = !cls.is_none() && py::type::of(held.a).is(cls);
        });
        if (published) logger().info("  청크 " + std::to_string(i) + ": 기존 GraphRAG 프로세서 재사용");
        // The module's own processor runs its synchronous core here, with the
        // file's owner and detection deferred to the file's end.
        if (native) {
            if (std::optional<bool> owed = native_graph_document(doc_data, owner)) {
                detection_owed_ = detection_owed_ || *owed;
                return;
            }
        }
        await_batch_host([&] {
            common::py_util::await_on_loop(
                ctx_, [&] { return held.a.attr("process_document")(to_python(doc_data), "user_id"_a = owner); },
                [](py::handle) {});
        });
    }

    void finish_graph(const std::string &owner) override {
        if (!detection_owed_) return;
        detection_owed_ = false;
        native_graph_detection(owner);
    }

    void check_cancelled() override { ctx_.throw_if_cancelled(); }

  private:
    py::handle self_;
    const CallContext &ctx_;
    bool detection_owed_ = false;
};

}  // namespace

Value run_add_documents(const py::object &self, const bt::BatchArgs &args, const CallContext &ctx) {
    try {
        struct Adapters {
            std::unique_ptr<RedisOps> redis;
            std::unique_ptr<ig::PageRoutes> routes;
            std::unique_ptr<PyStoreBinder> binder;
            ~Adapters() {
                py::gil_scoped_acquire gil;
                redis.reset();
                routes.reset();
                binder.reset();
            }
        } adapters;
        call_python([&] {
            adapters.redis = redis_of(self);
            adapters.routes = make_page_routes(self);
            adapters.binder = std::make_unique<PyStoreBinder>(self);
        });
        // The processor's store when it holds the module's own, else
        // the shared one, bound as single-file ingestion binds it.
        bt::WrapperBatchStore store([&]() -> store::WrapperPtr {
            store::WrapperPtr held;
            call_python([&] {
                py::object c = py::getattr(self, "collection", py::none());
                if (!c.is_none() && py::isinstance<store::PostgreSQLWrapper>(c)) held = c.cast<store::WrapperPtr>();
            });
            return held ? held : adapters.binder->bind();
        });
        PyBatchHost host(self, ctx);
        bt::BatchDeps deps;
        deps.host = &host;
        deps.store = &store;
        deps.redis = adapters.redis.get();
        deps.routes = adapters.routes.get();
        return bt::add_documents(args, deps);
    } catch (const common::Interrupt &i) {
        std::rethrow_exception(i.original);
    }
}

}  // namespace docmill::bind
