// Bindings of FallbackManager and RAGFallbackStrategies: plain Python classes
// whose fields (`strategies`, `retry_counts`, `max_retries`,
// `fallback_manager`) are the host's live objects, and whose methods check
// their arguments exactly and run the counters and ladders of facades/ over
// the caller's own context dict, changed in place.
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "common/py/value.hpp"
#include "plugins/rag/docmill/facades/fallback_ladders.hpp"
#include "plugins/rag/docmill/facades/fallback_manager.hpp"
#include "plugins/rag/docmill/module/fallback_host.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/module/registry.hpp"

namespace docmill::bind {

namespace fallback_bind {

namespace fc = docmill::facades;
using common::py_util::call_python;
using common::py_util::carried_str;
using common::py_util::carried_utf8_of;
using common::py_util::truthy;

// The manager's references to the context maps that hold a counter, keyed
// like `retry_counts`: a map stays alive while its counter does, so its
// identity number cannot pass to a new map that would inherit the counter.
constexpr const char *HELD_CONTEXTS = "_retry_contexts";

py::dict held_contexts(py::handle manager) {
    py::object held = py::getattr(manager, HELD_CONTEXTS, py::none());
    if (!PyDict_CheckExact(held.ptr())) {
        held = py::dict();
        manager.attr(HELD_CONTEXTS) = held;
    }
    return py::reinterpret_borrow<py::dict>(held);
}

std::string identity_key(const std::string &error_type, py::handle context) {
    return fc::retry_key(error_type, reinterpret_cast<uintptr_t>(context.ptr()));
}

// ---- the caller's context map ----------------------------------------------------

py::object context_get(const py::dict &context, const char *key, py::object fallback) {
    PyObject *v = PyDict_GetItemWithError(context.ptr(), py::str(key).ptr());
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return fallback;
    }
    return py::reinterpret_borrow<py::object>(v);
}

struct ContextOps {
    py::dict context;
    bool flag(const char *key) {
        return call_python([&] { return truthy(context_get(context, key, py::bool_(false))); });
    }
    bool equals_text(const char *key, const char *text) {
        return call_python([&] {
            PyObject *v = PyDict_GetItemWithError(context.ptr(), py::str(key).ptr());
            if (!v) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return false;
            }
            int r = PyObject_RichCompareBool(v, py::str(text).ptr(), Py_EQ);
            if (r < 0) throw py::error_already_set();
            return r == 1;
        });
    }
    void write(const char *key, const common::Value &value) {
        call_python([&] { context[py::str(key)] = common::py_value::to_python(value); });
    }
};

class PyContextPort final : public fc::ContextPort {
  public:
    explicit PyContextPort(py::dict context) : ops_{std::move(context)} {}
    bool flag(const char *key) override { return ops_.flag(key); }
    bool equals_text(const char *key, const char *text) override { return ops_.equals_text(key, text); }
    void write(const char *key, const common::Value &value) override { ops_.write(key, value); }

  private:
    ContextOps ops_;
};

class PyEmbeddingPort final : public fc::EmbeddingPort {
  public:
    explicit PyEmbeddingPort(py::dict context) : ops_{std::move(context)} {}
    bool flag(const char *key) override { return ops_.flag(key); }
    bool equals_text(const char *key, const char *text) override { return ops_.equals_text(key, text); }
    void write(const char *key, const common::Value &value) override { ops_.write(key, value); }

    fc::HostRef model_on_cpu() override {
        return call_python([&] {
            return model_or_null(core_module().attr("get_embedding_model")(py::arg("force_cpu") = true,
                                                                           py::arg("logger") = standard_logger()));
        });
    }
    fc::HostRef basic_model(const char *model_id) override {
        return call_python([&] {
            // The caller's own settings map takes the basic model in place.
            py::object settings = context_get(ops_.context, "settings", py::dict());
            if (PyObject_SetItem(settings.ptr(), py::str("embedding_model").ptr(), py::str(model_id).ptr()) < 0)
                throw py::error_already_set();
            return model_or_null(core_module().attr("get_embedding_model")(
                py::arg("settings") = settings, py::arg("force_cpu") = true, py::arg("logger") = standard_logger()));
        });
    }

  private:
    static fc::HostRef model_or_null(py::object model) { return model.is_none() ? nullptr : hold_object(model); }
    ContextOps ops_;
};

class PyImageModelPort final : public fc::ImageModelPort {
  public:
    explicit PyImageModelPort(py::dict context) : ops_{std::move(context)} {}
    bool is_current(const char *model_id) override {
        return call_python([&] {
            py::object current = context_get(ops_.context, "model_name", py::str(""));
            int r = PyObject_RichCompareBool(current.ptr(), py::str(model_id).ptr(), Py_EQ);
            if (r < 0) throw py::error_already_set();
            return r == 1;
        });
    }
    fc::ClipPair load(const char *model_id) override {
        return call_python([&] {
            py::object processor = core_module().attr("CLIPProcessor").attr("from_pretrained")(model_id);
            py::object model = core_module().attr("CLIPModel").attr("from_pretrained")(model_id);
            return fc::ClipPair{hold_object(model), hold_object(processor)};
        });
    }

  private:
    ContextOps ops_;
};

class PyImportPort final : public fc::ImportPort {
  public:
    explicit PyImportPort(py::dict context) : ops_{std::move(context)} {}
    ~PyImportPort() override {
        py::gil_scoped_acquire gil;
        name_ = py::object();
    }
    bool flag(const char *key) override { return ops_.flag(key); }
    bool equals_text(const char *key, const char *text) override { return ops_.equals_text(key, text); }
    void write(const char *key, const common::Value &value) override { ops_.write(key, value); }
    void read_module_name() override {
        call_python([&] { name_ = context_get(ops_.context, "module_name", py::str("")); });
    }
    bool module_name_true() override {
        return call_python([&] { return truthy(name_); });
    }
    std::string module_name_text() override {
        return call_python([&] { return carried_utf8_of(py::str(name_)); });
    }

  private:
    ContextOps ops_;
    py::object name_;
};

class PyGraphFallbackPort final : public fc::GraphFallbackPort {
  public:
    explicit PyGraphFallbackPort(py::dict context) : context_(std::move(context)) {}
    ~PyGraphFallbackPort() override {
        py::gil_scoped_acquire gil;
        doc_ = processor_ = file_path_ = user_ = py::object();
    }
    void take_doc_data() override {
        call_python([&] { doc_ = context_get(context_, "doc_data", py::dict()); });
    }
    void create_processor() override {
        call_python([&] { processor_ = core_module().attr("ProcessorFactory").attr("create_standard_processor")(); });
    }
    bool choose_file_path() override {
        return call_python([&] {
            file_path_ = doc_.attr("get")("file_path");
            if (!truthy(file_path_)) file_path_ = context_get(context_, "file_path", py::str(""));
            return truthy(file_path_);
        });
    }
    void choose_user() override {
        call_python([&] {
            user_ = doc_.attr("get")("user_id");
            if (!truthy(user_)) user_ = context_get(context_, "user_id", py::none());
        });
    }
    fc::HostRef process() override {
        return call_python(
            [&] { return hold_object(processor_.attr("process_standard_document")(file_path_, user_)); });
    }

  private:
    py::dict context_;
    py::object doc_, processor_, file_path_, user_;
};

// ---- FallbackManager ---------------------------------------------------------------

class PyManagerPort final : public fc::ManagerPort {
  public:
    PyManagerPort(py::object self, py::object error_type, py::dict context)
        : self_(std::move(self)), error_type_(std::move(error_type)), context_(std::move(context)) {}

    int64_t max_retries() override {
        return call_python([&] { return common::py_util::require_int(self_.attr("max_retries"), "max_retries"); });
    }
    std::optional<int64_t> counter(const std::string &key) override {
        return call_python([&]() -> std::optional<int64_t> {
            py::object v = self_.attr("retry_counts").attr("get")(carried_str(key));
            if (v.is_none()) {
                // Dropped by other hands: the map need not be kept any longer.
                held_contexts(self_).attr("pop")(carried_str(key), py::none());
                return std::nullopt;
            }
            return v.cast<int64_t>();
        });
    }
    void set_counter(const std::string &key, int64_t value) override {
        call_python([&] {
            py::str k = carried_str(key);
            self_.attr("retry_counts")[k] = py::int_(value);
            held_contexts(self_)[k] = context_;
        });
    }
    void remove_counter(const std::string &key) override {
        call_python([&] {
            py::str k = carried_str(key);
            self_.attr("retry_counts").attr("pop")(k, py::none());
            held_contexts(self_).attr("pop")(k, py::none());
        });
    }
    fc::Attempt attempt(const fc::HostRef &error) override {
        return call_python([&] {
            py::object handler = self_.attr("strategies").attr("get")(error_type_);
            if (handler.is_none() || !truthy(handler)) return fc::Attempt{fc::Attempt::Kind::no_handler, nullptr};
            try {
                return fc::Attempt{fc::Attempt::Kind::returned, hold_object(handler(held_object(error), context_))};
            } catch (py::error_already_set &e) {
                // Interrupts and exit requests are no handler failures.
                if (!e.matches(PyExc_Exception)) throw;
                return fc::Attempt{fc::Attempt::Kind::failed, hold_object(e.value())};
            }
        });
    }
    fc::HostRef retry(const fc::HostRef &failure) override {
        return call_python(
            [&] { return hold_object(self_.attr("handle_error")(error_type_, held_object(failure), context_)); });
    }
    std::string text_of(const fc::HostRef &error) override {
        return call_python([&] { return carried_utf8_of(py::str(held_object(error))); });
    }

  private:
    py::object self_;
    py::object error_type_;
    py::dict context_;
};

constexpr std::pair<const char *, const char *> BASE_HANDLERS[] = {
    {"embedding_failure", "_handle_embedding_fallback"},   {"image_model_failure", "_handle_image_model_fallback"},
    {"processing_failure", "_handle_processing_fallback"}, {"database_failure", "_handle_database_fallback"},
    {"import_failure", "_handle_import_fallback"},         {"graphrag_failure", "_handle_graphrag_fallback"}};

constexpr std::pair<const char *, const char *> RAG_HANDLERS[] = {
    {"vector_search_failure", "_vector_search_fallback_strategy"},
    {"chunking_failure", "_chunking_fallback_strategy"},
    {"question_extraction_failure", "_question_extraction_fallback_strategy"},
    {"semantic_search_failure", "_semantic_search_fallback_strategy"},
    {"metadata_extraction_failure", "_metadata_extraction_fallback_strategy"}};

void manager_init(py::object self) {
    py::dict strategies;
    for (const auto &[key, method] : BASE_HANDLERS) strategies[key] = self.attr(method);
    self.attr("strategies") = strategies;
    self.attr("retry_counts") = py::dict();
    self.attr("max_retries") = 3;
}

py::object handle_error(py::object self, py::object error_type, py::object error, py::object context) {
    require_exact_str(error_type, "error_type");
    require_exception(error, "error", false);
    require_exact_dict(context, "context");
    py::dict ctx = py::reinterpret_borrow<py::dict>(context);
    const std::string type = carried_utf8_of(error_type);
    PyManagerPort port(self, error_type, ctx);
    StandardLog log;
    fc::Handled h = fc::handle_error(port, log, type, identity_key(type, context), hold_object(error));
    py::object value = held_object(h.value);
    if (h.raise) raise_object(value);
    return value;
}

void clear_retry_counts(py::object self) {
    self.attr("retry_counts").attr("clear")();
    held_contexts(self).clear();
}

py::object retry_status(py::object self, py::object error_type, py::object context_id) {
    require_exact_str(error_type, "error_type");
    common::py_util::check_arg(context_id, "context_id", common::py_util::ArgKind::int_);
    py::str key(carried_str(carried_utf8_of(error_type) + "_" + carried_utf8_of(py::str(context_id))));
    py::object v = self.attr("retry_counts").attr("get")(key);
    std::optional<int64_t> current;
    if (!v.is_none()) current = v.cast<int64_t>();
    const int64_t max = common::py_util::require_int(self.attr("max_retries"), "max_retries");
    py::dict out = common::py_value::to_python(fc::retry_status(carried_utf8_of(error_type), current, max));
    out["error_type"] = error_type;
    return out;
}

// A handler method: its two arguments checked, then its walk over the context.
template <class Walk>
auto handler(bool ordinary_error, Walk walk) {
    return [ordinary_error, walk](py::object, py::object error, py::object context) -> py::object {
        require_exception(error, "error", ordinary_error);
        require_exact_dict(context, "context");
        StandardLog log;
        return outcome_dict(walk(py::reinterpret_borrow<py::dict>(context), log));
    };
}

template <const fc::Ladder &(*ladder)()>
fc::Outcome ladder_walk(py::dict context, StandardLog &log) {
    PyContextPort port(std::move(context));
    return fc::walk_ladder(ladder(), port, log);
}

void register_manager(py::module_ &m) {
    py::options options;
    options.disable_function_signatures();
    py::object cls = new_class(m, "FallbackManager", "폴백 메커니즘 체계화 - Phase 2.2 세부 구현");
    add_method(cls, "__init__", &manager_init, py::doc("초기화"));
    add_method(cls, "handle_error", &handle_error, py::arg("error_type"), py::arg("error"), py::arg("context"),
               py::doc("에러 타입에 따른 폴백 전략 실행"));
    add_method(cls, "_handle_embedding_fallback",
               handler(false,
                       [](py::dict c, StandardLog &log) {
                           PyEmbeddingPort port(std::move(c));
                           return fc::embedding_fallback(port, log);
                       }),
               py::arg("error"), py::arg("context"), py::doc("임베딩 모델 실패 시 폴백 전략"));
    add_method(cls, "_handle_image_model_fallback",
               handler(false,
                       [](py::dict c, StandardLog &log) {
                           PyImageModelPort port(std::move(c));
                           return fc::image_model_fallback(port, log);
                       }),
               py::arg("error"), py::arg("context"), py::doc("이미지 모델 실패 시 폴백 전략"));
    add_method(cls, "_handle_processing_fallback", handler(false, &ladder_walk<&fc::processing_ladder>),
               py::arg("error"), py::arg("context"), py::doc("문서 처리 실패 시 폴백 전략"));
    add_method(cls, "_handle_database_fallback", handler(true, &ladder_walk<&fc::database_ladder>), py::arg("error"),
               py::arg("context"), py::doc("데이터베이스 실패 시 폴백 전략"));
    add_method(cls, "_handle_import_fallback",
               handler(true,
                       [](py::dict c, StandardLog &log) {
                           PyImportPort port(std::move(c));
                           return fc::import_fallback(port, log);
                       }),
               py::arg("error"), py::arg("context"), py::doc("import 실패 시 폴백 전략"));
    add_method(cls, "_handle_graphrag_fallback",
               handler(true,
                       [](py::dict c, StandardLog &log) {
                           PyGraphFallbackPort port(std::move(c));
                           return fc::graphrag_fallback(port, log);
                       }),
               py::arg("error"), py::arg("context"), py::doc("GraphRAG 실패 시 폴백 전략"));
    add_method(cls, "clear_retry_counts", &clear_retry_counts, py::doc("재시도 카운터 초기화"));
    add_method(cls, "get_retry_status", &retry_status, py::arg("error_type"), py::arg("context_id"),
               py::doc("재시도 상태 조회"));
}

// ---- RAGFallbackStrategies --------------------------------------------------------------

void strategies_init(py::object self) {
    self.attr("fallback_manager") = core_module().attr("FallbackManager")();
    self.attr("_register_strategies")();
}

void register_strategies(py::object self) {
    py::dict additional;
    for (const auto &[key, method] : RAG_HANDLERS) additional[key] = self.attr(method);
    self.attr("fallback_manager").attr("strategies").attr("update")(additional);
}

py::object handle_rag_error(py::object self, py::object error_type, py::object error, py::object context) {
    require_exact_str(error_type, "error_type");
    require_exception(error, "error", false);
    require_exact_dict(context, "context");
    StandardLog().line(fc::Level::info, "RAG 폴백 전략 실행: " + carried_utf8_of(error_type));
    return self.attr("fallback_manager").attr("handle_error")(error_type, error, context);
}

py::object fallback_statistics(py::object self) {
    py::object manager = self.attr("fallback_manager");
    py::list keys(manager.attr("strategies"));
    std::vector<std::string> names;
    for (py::handle k : keys) names.push_back(common::py_util::text_of(k));
    const size_t counters = py::len(manager.attr("retry_counts"));
    const int64_t max = common::py_util::require_int(manager.attr("max_retries"), "max_retries");
    py::dict out = common::py_value::to_python(fc::fallback_statistics(names, counters, max));
    out["strategies"] = keys;  // the keys themselves, whatever their kind
    return out;
}

py::object test_fallback_strategy(py::object self, py::object error_type, py::object test_context) {
    require_exact_str(error_type, "error_type");
    common::py_util::check_arg(test_context, "test_context", common::py_util::ArgKind::dict, true);
    py::object context = test_context.is_none() ? py::object(py::dict()) : test_context;
    py::dict out;
    out["test_success"] = true;
    out["error_type"] = error_type;
    try {
        py::object error = py::module_::import("builtins")
                               .attr("Exception")(carried_str(fc::test_error_text(carried_utf8_of(error_type))));
        out["result"] = self.attr("handle_rag_error")(error_type, error, context);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::dict failed;
        failed["test_success"] = false;
        failed["error_type"] = error_type;
        failed["error"] = py::str(e.value());
        return std::move(failed);
    }
    return std::move(out);
}

void register_rag_strategies(py::module_ &m) {
    py::options options;
    options.disable_function_signatures();
    py::object cls = new_class(m, "RAGFallbackStrategies", nullptr);
    add_method(cls, "__init__", &strategies_init);
    add_method(cls, "_register_strategies", &register_strategies);
    add_method(cls, "handle_rag_error", &handle_rag_error, py::arg("error_type"), py::arg("error"), py::arg("context"));
    add_method(cls, "_vector_search_fallback_strategy", handler(true, &ladder_walk<&fc::vector_search_ladder>),
               py::arg("error"), py::arg("context"));
    add_method(cls, "_chunking_fallback_strategy", handler(false, &ladder_walk<&fc::chunking_ladder>), py::arg("error"),
               py::arg("context"));
    add_method(cls, "_question_extraction_fallback_strategy",
               handler(false, &ladder_walk<&fc::question_extraction_ladder>), py::arg("error"), py::arg("context"));
    add_method(cls, "_semantic_search_fallback_strategy", handler(true, &ladder_walk<&fc::semantic_search_ladder>),
               py::arg("error"), py::arg("context"));
    add_method(cls, "_metadata_extraction_fallback_strategy",
               handler(false, &ladder_walk<&fc::metadata_extraction_ladder>), py::arg("error"), py::arg("context"));
    add_method(cls, "get_fallback_statistics", &fallback_statistics);
    add_method(cls, "reset_all_fallbacks",
               [](py::object self) { self.attr("fallback_manager").attr("clear_retry_counts")(); });
    add_method(cls, "test_fallback_strategy", &test_fallback_strategy, py::arg("error_type"),
               py::arg("test_context") = py::none());
}

}  // namespace fallback_bind

void register_fallbacks(py::module_ &m) {
    fallback_bind::register_manager(m);
    fallback_bind::register_rag_strategies(m);
}

// With the facades, the last groups of the surface.
DOCMILL_BINDING(890, register_fallbacks);

}  // namespace docmill::bind
