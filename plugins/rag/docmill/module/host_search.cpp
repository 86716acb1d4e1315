/*
 * Answers the C++ search logic by reading and calling Python objects. One adapter works on a state
 * object and a query, the other on a processor handle, a worker pool and a call context. Loads and
 * checks meet in Python attributes: a load writes embedding_model, model or collection, and the
 * matching check reads it back, so the check belongs after the load. Text similarity keeps a model
 * of its own in similarity_model_, where a failed lookup or embed_query is logged and becomes a
 * missing vector, while an interrupt still travels up.
 */
#include "plugins/rag/docmill/module/host_search.hpp"

#include <unordered_map>

#include "common/py/edge.hpp"
#include "common/py/interop.hpp"
#include "common/py/pg_value.hpp"
#include "common/py/value.hpp"
#include "plugins/rag/docmill/module/bind_processor.hpp"
#include "plugins/rag/docmill/module/host_models.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/module/semantic_host.hpp"
#include "plugins/rag/docmill/processor/query_cache.hpp"
#include "plugins/rag/docmill/search/text_embeddings.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/settings/rag_settings.hpp"
#include "plugins/rag/docmill/store/shared_pool.hpp"

namespace docmill::bind {

using common::Value;
using common::py_util::call_python;
using common::py_util::text_of;
using common::py_util::truthy;
using common::py_util::type_name;
using common::py_value::to_python;
using common::py_value::to_value;
using namespace pybind11::literals;

PySearcherHost::~PySearcherHost() {
    py::gil_scoped_acquire gil;
    // Both references go while the GIL is held, because the members' own destructors run after it
    // is released and must find nothing left to drop.
    state_ = py::object();
    query_ = py::object();
}

Value PySearcherHost::connection_config() {
    return call_python([&] { return to_value(core_module().attr("get_db_connection_config")()); });
}

void PySearcherHost::load_model() {
    call_python([&] {
        // The result is stored even when it is None, which is how has_model learns that there is
        // no model.
        state_.attr("embedding_model") = core_module().attr("get_embedding_model")(state_.attr("temp_settings"));
    });
}

bool PySearcherHost::has_model() {
    return call_python([&] { return !state_.attr("embedding_model").is_none(); });
}

std::vector<double> PySearcherHost::embed_query() {
    return call_python([&] {
        py::object model = state_.attr("embedding_model");
        // Raised in C++ with the text Python gives for the same attribute access on None, so the
        // caller sees a familiar message.
        if (model.is_none()) throw common::Error("'NoneType' object has no attribute 'embed_query'");
        return common::py_util::read_double_vector(model.attr("embed_query")(query_));
    });
}

search::Owner PySearcherHost::owner() {
    return call_python([&] {
        py::object user_id = state_.attr("user_id");
        // The id is carried in two forms, as a database parameter and as a plain value, both made
        // from one read of the attribute.
        return search::Owner{common::py_pg::to_param(user_id), to_value(user_id)};
    });
}

std::string PySearcherHost::owner_text() {
    return call_python([&] { return text_of(state_.attr("user_id")); });
}

search::Threshold PySearcherHost::threshold(const char *key, double fallback) {
    // Looking a threshold up or comparing with it may fail: the failure is kept
    // and raised only when a hit reaches that test, as the comparison would.
    return call_python([&]() -> search::Threshold {
        py::object settings = state_.attr("temp_settings");
        // No settings object at all means the fallback applies; no error is recorded.
        if (settings.is_none()) return {fallback, {}};
        try {
            py::object v = settings.attr("get")(key, fallback);
            // A bool passes too, since Python's bool is a subclass of int: True becomes 1.0. A
            // setting stored as the text "0.7" fails this test and yields the comparison error
            // naming its type, not 0.7.
            if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return {v.cast<double>(), {}};
            return {0, "'>=' not supported between instances of 'float' and '" + type_name(v) + "'"};
        } catch (py::error_already_set &e) {
            // An interrupt is not a lookup failure, so it leaves at once instead of being kept for
            // later.
            if (common::py_util::is_interrupt(e)) throw;
            return {0, common::py_util::str_of(e.value())};
        }
    });
}

namespace {

// The caught error as the Python object the host's error record carries. GIL held.
py::object error_object(const std::exception_ptr &ep) {
    py::module_ builtins = common::py_util::import_cached("builtins");
    try {
        std::rethrow_exception(ep);
    } catch (py::error_already_set &e) {
        return e.value();
    } catch (const common::HostErrorOrigin &e) {
        // The carrier may hold the exception first raised in Python. Unwrapping it by recursion
        // gives the log that object itself rather than a RuntimeError made from its text.
        if (e.original) return error_object(e.original);
        return builtins.attr("RuntimeError")("host error");
    } catch (const common::TypeError &e) {
        return builtins.attr("TypeError")(e.what());
    } catch (const common::ValueError &e) {
        return builtins.attr("ValueError")(e.what());
    } catch (const std::exception &e) {
        // Handlers are tried from top to bottom, so this general one must stay last, after those
        // that keep the Python error type.
        return builtins.attr("RuntimeError")(e.what());
    }
}

}  // namespace

// The context is held by reference and the two handles own nothing, so all three must outlive this
// object. The runner captures this, which ties it to the object's address. With a falsy pool it
// stays empty and pool() answers null.
PySearchHost::PySearchHost(py::handle self, py::handle pool, const common::py_util::CallContext &ctx)
    : self_(self), pool_(pool), ctx_(ctx) {
    call_python([&] {
        if (truthy(pool_))
            runner_ = [this](size_t n, const auto &task, const auto &done) { run_on_pool(n, task, done); };
    });
}

PySearchHost::~PySearchHost() {
    // Without a similarity model there is no Python reference to drop, so the GIL need not be
    // taken.
    if (!similarity_model_) return;
    py::gil_scoped_acquire gil;
    similarity_model_.reset();
}

void PySearchHost::log_user_action(const Value &record) {
    // await_host receives the coroutine made by the first lambda. The empty second one discards
    // its result.
    common::py_util::await_host(
        ctx_,
        [&] {
            py::dict kwargs = to_python(record);
            return host_module("utils").attr("log_user_action_async")(**kwargs);
        },
        [](py::handle) {});
}

void PySearchHost::log_performance(const Value &record) {
    call_python([&] {
        py::dict kwargs = to_python(record);
        host_module("utils").attr("log_performance")(**kwargs);
    });
}

void PySearchHost::log_error(const Value &context, const std::exception_ptr &error) {
    call_python([&] {
        py::object fn = host_module("utils").attr("log_error");
        fn("service"_a = "rag-server", "error"_a = error_object(error), "context"_a = to_python(context));
    });
}

bool PySearchHost::model_present() {
    // A missing attribute and one set to None count the same, so a processor that never had a
    // model reads as having none.
    return call_python([&] { return !py::getattr(self_, "model", py::none()).is_none(); });
}

bool PySearchHost::load_model() {
    return call_python([&] {
        py::object settings =
            py::hasattr(self_, "settings") ? self_.attr("settings") : core_module().attr("get_rag_settings")();
        py::object model = core_module().attr("get_embedding_model")(settings, module_logger());
        // Written back to the processor before the test, so a later model_present sees the same
        // outcome, None included.
        self_.attr("model") = model;
        return !model.is_none();
    });
}

bool PySearchHost::collection_present() {
    return call_python([&] { return !py::getattr(self_, "collection", py::none()).is_none(); });
}

void PySearchHost::fetch_collection() {
    call_python([&] {
        py::object r = core_module().attr("get_global_postgresql")();
        // A pair is reduced to its second item: (client, collection) stores collection. Anything
        // that is not a tuple of at least two items is stored as it came.
        if (PyTuple_Check(r.ptr()) && PyTuple_GET_SIZE(r.ptr()) > 1) r = r[py::int_(1)];
        self_.attr("collection") = r;
    });
}

void PySearchHost::clear_collection() {
    call_python([&] { self_.attr("collection") = py::none(); });
}

bool PySearchHost::collection_truthy() {
    // Differs from collection_present by using Python's truth test: an object whose length is 0 is
    // present but not truthy.
    return call_python([&] { return truthy(py::getattr(self_, "collection", py::none())); });
}

Value PySearchHost::fresh_settings() { return get_rag_settings(); }

DocumentProcessor &PySearchHost::processor() {
    // The cast needs the GIL and is done once; later calls reuse the shared pointer, which also
    // keeps the C++ processor alive for this host.
    if (!processor_) processor_ = call_python([&] { return self_.cast<std::shared_ptr<DocumentProcessor>>(); });
    return *processor_;
}

void PySearchHost::set_weights(const Value &weights) { processor().set_weights(weights); }

search::DbAccess PySearchHost::db() { return {store::read_on_pool_connection}; }

const search::PoolRunner *PySearchHost::pool() { return runner_ ? &runner_ : nullptr; }

search::VectorSources PySearchHost::vector_sources() {
    search::VectorSources s;
    // The closures that capture this must not be called after the host is gone.
    s.host_search_embedding = [this](const std::string &q) { return host_search_embedding(q); };
    s.create_embedding_async = [this](const std::string &q) { return create_embedding_async(q); };
    s.image_model_available = [] {
        return call_python([&] {
            // A module without this function counts as having no image model, rather than failing
            // the search with an AttributeError.
            if (!py::hasattr(core_module(), "get_image_embedding_model")) return false;
            return !core_module().attr("get_image_embedding_model")().is_none();
        });
    };
    s.create_image_embedding = [](const std::string &q) {
        return call_python([&] { return to_value(core_module().attr("create_image_embedding")(q)); });
    };
    s.store_query = [this](const Value &params) {
        return call_python([&] {
            // The keys of params become keyword arguments of query, so they must be strings it
            // accepts.
            py::dict kwargs = to_python(params);
            return to_value(self_.attr("collection").attr("query")(**kwargs));
        });
    };
    return s;
}

double PySearchHost::question_similarity(const std::string &query, const std::string &question) {
    return calculate_question_similarity(query, question);
}

double PySearchHost::chunk_size() {
    auto snap = processor().snapshot();
    // A processor without a snapshot is reported the way Python reports a missing attribute.
    if (!snap) throw common::TypeError("'DocumentProcessor' object has no attribute 'chunk_size'");
    const Value &v = snap->chunk_size;
    // Booleans are settled before the number test, as Python counts them as integers: true gives
    // 1.0 and false 0.0.
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    throw common::TypeError("chunk_size must be a number, not " + common::py_repr(v));
}

namespace {

void log_similarity_failure(const std::string &error) {
    logger().debug("임베딩 기반 유사도 계산 실패, TF-IDF 폴백: " + error);
}

}  // namespace

bool PySearchHost::similarity_model_loaded() {
    return call_python([&]() -> bool {
        try {
            // An engaged optional holding None means the lookup ran and found no model, so it is
            // not repeated. If the lookup throws, the optional stays empty and the next call tries
            // again.
            if (!similarity_model_)
                similarity_model_ = core_module().attr("get_embedding_model")(self_.attr("settings"), module_logger());
            return !similarity_model_->is_none();
        } catch (py::error_already_set &e) {
            // The catch sits inside call_python, so the GIL is held while the error is examined.
            // Interrupts pass on; other Python errors turn into false.
            if (common::py_util::is_interrupt(e)) throw;
            log_similarity_failure(common::py_util::str_of(e.value()));
        } catch (const std::exception &e) {
            log_similarity_failure(e.what());
        }
        return false;
    });
}

std::optional<std::vector<double>> PySearchHost::similarity_embedding(const std::string &text) {
    // No model and a failed embed_query give the caller the same answer, nullopt, so it can fall
    // back without telling them apart.
    if (!similarity_model_loaded()) return std::nullopt;
    return call_python([&]() -> std::optional<std::vector<double>> {
        try {
            return common::py_util::read_double_vector(similarity_model_->attr("embed_query")(py::str(text)));
        } catch (py::error_already_set &e) {
            if (common::py_util::is_interrupt(e)) throw;
            log_similarity_failure(common::py_util::str_of(e.value()));
        } catch (const std::exception &e) {
            log_similarity_failure(e.what());
        }
        return std::nullopt;
    });
}

// docmill's own model embeds every text of the search in one pass without the
// GIL, through the process's cache; a host's model object is asked text by
// text, as its embed_query is all the similarity may assume of it.
std::vector<std::optional<std::vector<double>>> PySearchHost::similarity_embeddings(
    const std::vector<std::string> &texts) {
    // The result keeps one slot per text even without a model: three texts give three empty
    // optionals, so callers can index it like the input.
    if (!similarity_model_loaded()) return std::vector<std::optional<std::vector<double>>>(texts.size());
    std::optional<NativeModel> native = call_python([&] { return native_model_of(*similarity_model_); });
    // A model that is not docmill's own goes to the base class's version instead of the batch path
    // below.
    if (!native) return SearchHost::similarity_embeddings(texts);
    search::TextEmbedder embedder;
    // The instance id is part of the cache key, so two instances loaded from one folder do not
    // share entries: ids 1 and 2 give keys ending in "#1" and "#2".
    embedder.identity = native->model->folder() + "#" + std::to_string(native->model->instance_id());
    // The closure holds its own copies of the model pointer and thread count, so it does not
    // depend on the local native result.
    embedder.embed_batch = [model = native->model,
                            threads = native->threads](const std::vector<std::string_view> &batch) {
        return model->embed_views(batch, threads);
    };
    embedder.on_failure = log_similarity_failure;
    embedder.stored = [identity = native->model->identity()](const std::vector<std::string_view> &wanted) {
        return marked_store_vectors(identity, wanted);
    };
    return search::embed_texts(texts, embedder, &search::shared_embedding_cache(), /*query_first=*/true);
}

search::SearchHost::TextPairScore PySearchHost::replaced_method(const char *name) {
    // An empty function tells the caller that the method was not replaced and C++ may score the
    // pair itself. Otherwise the returned closure calls Python once per pair. It keeps the bare
    // name pointer, so name must outlive it, as the string literals passed below do.
    if (call_python([&] { return processor_method_is_own(self_, name); })) return {};
    return [this, name](const std::string &a, const std::string &b) {
        // Going through Python's float lets a replacement return an int or another number-like
        // object: 1 becomes 1.0.
        return call_python([&] { return py::float_(self_.attr(name)(py::str(a), py::str(b))).cast<double>(); });
    };
}

search::SearchHost::TextPairScore PySearchHost::replaced_relevance() {
    return replaced_method("calculate_relevance_score");
}

search::SearchHost::TextPairScore PySearchHost::replaced_similarity() {
    return replaced_method("calculate_text_similarity");
}

Value PySearchHost::file_chunks(const std::string &source, const std::string &owner) {
    return call_python([&] {
        py::dict where;
        where["source"] = py::str(source);
        where["user_id"] = py::str(owner);
        py::list include;
        for (const char *field : {"documents", "metadatas", "distances"}) include.append(field);
        return to_value(self_.attr("collection").attr("get")("where"_a = where, "include"_a = include));
    });
}

void PySearchHost::check_cancelled() { ctx_.throw_if_cancelled(); }

std::optional<Value> PySearchHost::host_search_embedding(const std::string &query) {
    return call_python([&]() -> std::optional<Value> {
        // A copy: importing while scanning would change sys.modules under the loop.
        py::list modules = py::list(common::py_util::import_cached("sys").attr("modules").attr("items")());
        for (py::handle item : modules) {
            py::object mod = py::reinterpret_borrow<py::tuple>(item)[1];
            py::object service = py::getattr(mod, "embedding_service", py::none());
            // The first module with a truthy embedding_service decides the outcome. If that
            // service lacks get_search_embedding the scan ends with nullopt and later modules are
            // not tried.
            if (!truthy(service)) continue;
            if (!py::hasattr(service, "get_search_embedding")) return std::nullopt;
            return to_value(service.attr("get_search_embedding")(query, "suppress_log"_a = true));
        }
        return std::nullopt;
    });
}

Value PySearchHost::create_embedding_async(const std::string &query) {
    Value out;
    common::py_util::await_host(
        ctx_, [&] { return self_.attr("_create_embedding_async")(query, "thread_pool"_a = pool_); },
        [&](py::handle r) { out = to_value(r); });
    return out;
}

// Every submitted task is waited for before an error leaves, since the tasks
// refer to the caller's frame.
void PySearchHost::run_on_pool(size_t n, const std::function<void(size_t)> &task,
                               const std::function<void(size_t)> &done) {
    call_python([&] {
        py::module_ futures_mod = common::py_util::import_cached("concurrent.futures");
        py::list futures;
        // Maps a future back to its task number by object address. The addresses stay valid and
        // distinct because the futures list holds a reference to each one.
        std::unordered_map<PyObject *, size_t> index;
        try {
            for (size_t i = 0; i < n; ++i) {
                py::cpp_function fn([&task, i] {
                    // The worker enters with the GIL held. Giving it up lets tasks run side by
                    // side, and a task that needs Python takes it again for itself.
                    py::gil_scoped_release nogil;
                    task(i);
                });
                py::object f = pool_.attr("submit")(fn);
                index[f.ptr()] = i;
                futures.append(f);
            }
            // Futures arrive as they finish, not as submitted: if tasks 0, 1 and 2 end in the
            // order 2, 0, 1, done is called with 2, 0, 1. It runs on this thread with the GIL
            // held, so its calls do not overlap.
            for (py::handle f : futures_mod.attr("as_completed")(futures)) {
                // The value is ignored; the call is there to raise a task's exception here, before
                // done can be told that it succeeded.
                f.attr("result")();
                done(index.at(f.ptr()));
            }
        } catch (...) {
            py::object wait = futures_mod.attr("wait");
            // If the very first submit fails, the list is empty and there is nothing to wait for.
            // If the third fails, the two tasks already submitted are waited for before the error
            // goes on.
            if (py::len(futures) > 0) wait(futures);
            throw;
        }
    });
}

}  // namespace docmill::bind
