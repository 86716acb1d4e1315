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
#include "plugins/rag/docmill/module/host_fallbacks.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/module/registry.hpp"

namespace docmill::bind {

namespace fallback_bind {

namespace fc = docmill::facades;
using common::py_util::carried_str;
using common::py_util::carried_utf8_of;

// Error type and method name. Each name must match one added in register_manager, since
// manager_init looks it up on the instance and a missing one makes the constructor raise
// AttributeError.
constexpr std::pair<const char *, const char *> BASE_HANDLERS[] = {
    {"embedding_failure", "_handle_embedding_fallback"},   {"image_model_failure", "_handle_image_model_fallback"},
    {"processing_failure", "_handle_processing_fallback"}, {"database_failure", "_handle_database_fallback"},
    {"import_failure", "_handle_import_fallback"},         {"graphrag_failure", "_handle_graphrag_fallback"}};

// These keys share none with BASE_HANDLERS, so merging them adds five strategies to the manager's
// six and replaces none. The method names must match those added in register_rag_strategies.
constexpr std::pair<const char *, const char *> RAG_HANDLERS[] = {
    {"vector_search_failure", "_vector_search_fallback_strategy"},
    {"chunking_failure", "_chunking_fallback_strategy"},
    {"question_extraction_failure", "_question_extraction_fallback_strategy"},
    {"semantic_search_failure", "_semantic_search_fallback_strategy"},
    {"metadata_extraction_failure", "_metadata_extraction_fallback_strategy"}};

void manager_init(py::object self) {
    py::dict strategies;
    // The lookup goes through the instance and stores bound methods, so an override in a subclass
    // is the one registered. Replacing a method on the object later does not change the entry
    // already in the dict.
    for (const auto &[key, method] : BASE_HANDLERS) strategies[key] = self.attr(method);
    self.attr("strategies") = strategies;
    self.attr("retry_counts") = py::dict();
    // An ordinary attribute that a host may change. It is read again on each status query and must
    // then be an int.
    self.attr("max_retries") = 3;
}

// All three arguments are checked before anything is counted or logged. The context is passed on
// as the caller's own dict, so changes made by a strategy are visible to the caller afterwards.
py::object handle_error(py::object self, py::object error_type, py::object error, py::object context) {
    require_exact_str(error_type, "error_type");
    require_exception(error, "error", false);
    require_exact_dict(context, "context");
    StandardLog log;
    fc::Handled h =
        manager_handle_error(self, error_type, py::reinterpret_borrow<py::dict>(context), hold_object(error), log);
    py::object value = held_object(h.value);
    // h.value has two uses: when h.raise is set it is the exception to raise, otherwise it is the
    // value to return.
    if (h.raise) raise_object(value);
    return value;
}

void clear_retry_counts(py::object self) {
    // Empties the existing dict and does not assign a new one, so other holders of retry_counts
    // see it cleared too.
    self.attr("retry_counts").attr("clear")();
    // The contexts held for this manager are dropped together with the counters, so neither
    // outlasts the other.
    held_contexts(self).clear();
}

py::object retry_status(py::object self, py::object error_type, py::object context_id) {
    require_exact_str(error_type, "error_type");
    common::py_util::check_arg(context_id, "context_id", common::py_util::ArgKind::int_);
    // The counter's key is the error type, an underscore and the context id: 'embedding_failure'
    // with 42 gives 'embedding_failure_42'. It has to agree with the keys stored in retry_counts,
    // or the status reads as never counted.
    py::str key(carried_str(carried_utf8_of(error_type) + "_" + carried_utf8_of(py::str(context_id))));
    // Uses get, so asking for a status does not create a counter. A missing key leaves current
    // empty, which is distinct from a stored 0.
    py::object v = self.attr("retry_counts").attr("get")(key);
    std::optional<int64_t> current;
    if (!v.is_none()) current = v.cast<int64_t>();
    const int64_t max = common::py_util::require_int(self.attr("max_retries"), "max_retries");
    py::dict out = common::py_value::to_python(fc::retry_status(carried_utf8_of(error_type), current, max));
    // Puts the caller's own str object in place of the one rebuilt from UTF-8.
    out["error_type"] = error_type;
    return out;
}

// A handler method: its two arguments checked, then its walk over the context.
template <class Walk>
auto handler(bool ordinary_error, Walk walk) {
    // Builds the bound method from a walk: the closure keeps its own copies of the flag and the
    // walk, checks both arguments, then runs the walk and turns its outcome into a dict. The walk
    // gets a borrowed reference to the context, so it works on the caller's dict and not on a
    // copy.
    return [ordinary_error, walk](py::object, py::object error, py::object context) -> py::object {
        require_exception(error, "error", ordinary_error);
        require_exact_dict(context, "context");
        StandardLog log;
        return outcome_dict(walk(py::reinterpret_borrow<py::dict>(context), log));
    };
}

// The ladder function is a template argument, so each instantiation is a plain function with the
// (context, log) signature that handler expects. The ladder itself is fetched when the walk runs,
// not at registration.
template <const fc::Ladder &(*ladder)()>
fc::Outcome ladder_walk(py::dict context, StandardLog &log) {
    return ladder_fallback(ladder(), std::move(context), log);
}

void register_manager(py::module_ &m) {
    py::options options;
    options.disable_function_signatures();
    py::object cls = new_class(m, "FallbackManager", "폴백 메커니즘 체계화 - Phase 2.2 세부 구현");
    add_method(cls, "__init__", &manager_init, py::doc("초기화"));
    add_method(cls, "handle_error", &handle_error, py::arg("error_type"), py::arg("error"), py::arg("context"),
               py::doc("에러 타입에 따른 폴백 전략 실행"));
    // The first argument of handler is the flag given to require_exception. It is false for the
    // embedding, image model and processing handlers, and true for the database, import and
    // GraphRAG ones.
    add_method(cls, "_handle_embedding_fallback",
               handler(false, [](py::dict c, StandardLog &log) { return embedding_fallback(std::move(c), log); }),
               py::arg("error"), py::arg("context"), py::doc("임베딩 모델 실패 시 폴백 전략"));
    add_method(cls, "_handle_image_model_fallback",
               handler(false, [](py::dict c, StandardLog &log) { return image_model_fallback(std::move(c), log); }),
               py::arg("error"), py::arg("context"), py::doc("이미지 모델 실패 시 폴백 전략"));
    // Processing and database failures are plain ladders and go through ladder_walk; the other
    // four handlers of this class call a walk function of their own.
    add_method(cls, "_handle_processing_fallback", handler(false, &ladder_walk<&fc::processing_ladder>),
               py::arg("error"), py::arg("context"), py::doc("문서 처리 실패 시 폴백 전략"));
    add_method(cls, "_handle_database_fallback", handler(true, &ladder_walk<&fc::database_ladder>), py::arg("error"),
               py::arg("context"), py::doc("데이터베이스 실패 시 폴백 전략"));
    add_method(cls, "_handle_import_fallback",
               handler(true, [](py::dict c, StandardLog &log) { return import_fallback(std::move(c), log); }),
               py::arg("error"), py::arg("context"), py::doc("import 실패 시 폴백 전략"));
    add_method(cls, "_handle_graphrag_fallback",
               handler(true, [](py::dict c, StandardLog &log) { return graphrag_fallback(std::move(c), log); }),
               py::arg("error"), py::arg("context"), py::doc("GraphRAG 실패 시 폴백 전략"));
    add_method(cls, "clear_retry_counts", &clear_retry_counts, py::doc("재시도 카운터 초기화"));
    add_method(cls, "get_retry_status", &retry_status, py::arg("error_type"), py::arg("context_id"),
               py::doc("재시도 상태 조회"));
}

// ---- RAGFallbackStrategies --------------------------------------------------------------

void strategies_init(py::object self) {
    // Each RAGFallbackStrategies object creates its own manager from whatever FallbackManager
    // names on the core module at that moment.
    self.attr("fallback_manager") = core_module().attr("FallbackManager")();
    // Must come after the manager is stored, because the registration writes into that manager's
    // strategies. Called through the instance, so a subclass can override it.
    self.attr("_register_strategies")();
}

void register_strategies(py::object self) {
    py::dict additional;
    for (const auto &[key, method] : RAG_HANDLERS) additional[key] = self.attr(method);
    // Updates the manager's live dict in place. The added entries are bound to this strategies
    // object, not to the manager, and running the registration again only rewrites the same keys.
    self.attr("fallback_manager").attr("strategies").attr("update")(additional);
}

// Checks and logs, then leaves the work to the manager's handle_error, which repeats the checks
// and picks the strategy. An exception raised there reaches the caller unchanged.
py::object handle_rag_error(py::object self, py::object error_type, py::object error, py::object context) {
    require_exact_str(error_type, "error_type");
    require_exception(error, "error", false);
    require_exact_dict(context, "context");
    StandardLog().line(fc::Level::info, "RAG 폴백 전략 실행: " + carried_utf8_of(error_type));
    return self.attr("fallback_manager").attr("handle_error")(error_type, error, context);
}

py::object fallback_statistics(py::object self) {
    py::object manager = self.attr("fallback_manager");
    // Copies the keys into a list, so the names and the returned list agree even if the dict
    // changes later.
    py::list keys(manager.attr("strategies"));
    std::vector<std::string> names;
    for (py::handle k : keys) names.push_back(common::py_util::text_of(k));
    // The number of separate counters, not the sum of retries: one key counted three times adds 1.
    const size_t counters = py::len(manager.attr("retry_counts"));
    const int64_t max = common::py_util::require_int(manager.attr("max_retries"), "max_retries");
    py::dict out = common::py_value::to_python(fc::fallback_statistics(names, counters, max));
    out["strategies"] = keys;  // the keys themselves, whatever their kind
    return out;
}

// Runs the real handle_rag_error with a made-up exception, so whatever that call changes in the
// manager or in a supplied context stays changed after the test.
py::object test_fallback_strategy(py::object self, py::object error_type, py::object test_context) {
    require_exact_str(error_type, "error_type");
    common::py_util::check_arg(test_context, "test_context", common::py_util::ArgKind::dict, true);
    // A supplied dict is used directly; None gets a fresh one for each call.
    py::object context = test_context.is_none() ? py::object(py::dict()) : test_context;
    py::dict out;
    // Set ahead of the attempt, but returned only if it succeeds; the failure branch builds a
    // separate dict with its own false value.
    out["test_success"] = true;
    out["error_type"] = error_type;
    try {
        py::object error = common::py_util::import_cached("builtins")
                               .attr("Exception")(carried_str(fc::test_error_text(carried_utf8_of(error_type))));
        out["result"] = self.attr("handle_rag_error")(error_type, error, context);
    } catch (py::error_already_set &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through and
        // are not reported as a failed test.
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
    // As in the manager, the flag goes to require_exception: true for vector search and semantic
    // search, false for chunking, question extraction and metadata extraction.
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
    // Clears through the manager's own method, so the counters and the held contexts go together
    // while the registered strategies stay.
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
