// The Python side of the facade and fallback bindings: the host's standard
// logger as the log port, host objects held for the logic, outcome records as
// dicts, the exact argument checks, plain Python classes whose methods are C++
// (so instances keep ordinary attributes and Python subclasses override as
// usual), the ladders and the manager's procedure over the caller's own
// context dict, and the blocking graph processing of one document. Everything
// here is used with the GIL held.
#pragma once

#include <string_view>
#include <utility>

#include "common/py/pybind.hpp"
#include "plugins/rag/docmill/facades/fallback_ladders.hpp"
#include "plugins/rag/docmill/facades/fallback_manager.hpp"
#include "plugins/rag/docmill/facades/fallback_types.hpp"

namespace docmill::bind {

// logging.getLogger("plugins.rag.docmill"), looked up at each call.
py::object standard_logger();

class StandardLog final : public facades::FallbackLog {
  public:
    void line(facades::Level level, const std::string &text) override;
};

facades::HostRef hold_object(py::object obj);
// The held object; None for a null ref.
py::object held_object(const facades::HostRef &ref);

py::dict outcome_dict(const facades::Outcome &outcome);

// Exact kinds (common/py/args.hpp): a TypeError naming the argument.
void require_exact_dict(py::handle obj, const char *param);
void require_exact_str(py::handle obj, const char *param);
// An exception object: of the ordinary family (Exception), or of any kind.
void require_exception(py::handle obj, const char *param, bool ordinary);

// Raises this very exception object.
[[noreturn]] void raise_object(py::handle exc);

// One DeprecationWarning attributed to the caller's line; a warning turned
// into an error propagates.
void warn_deprecated(const char *text);

// A plain Python class of the module, and methods on it.
py::object new_class(py::module_ &m, const char *name, const char *doc);
// pybind11 takes a function record named "__init__" for a constructor of its
// own classes (and reads `self` as one of its instances), so an initialiser
// is recorded under another name.
template <class F, class... Extra>
void add_method(py::handle cls, const char *name, F &&f, const Extra &...extra) {
    const bool init = std::string_view(name) == "__init__";
    cls.attr(name) =
        py::cpp_function(std::forward<F>(f), py::name(init ? "initialise" : name), py::is_method(cls), extra...);
}
template <class F, class... Extra>
void add_static(py::handle cls, const char *name, F &&f, const Extra &...extra) {
    cls.attr(name) = py::staticmethod(py::cpp_function(std::forward<F>(f), py::name(name), extra...));
}

// process_document(doc_data) of a GraphRAG processor object, waited for: the
// module's own processor runs its synchronous document core with the GIL
// released (no loop, so any thread will do, the loop's own included); a
// host's processor whose process_document gives a coroutine runs it on a loop
// of its own when none runs on this thread, and is refused with RuntimeError
// (unwrapped by the facades) when one does.
py::object graph_document_blocking(py::handle processor, py::handle doc_data);

// The manager's references to the context maps that hold a counter, keyed
// like its `retry_counts`.
py::dict held_contexts(py::handle manager);
// The counter key of an error type and a context map (by identity).
std::string identity_key(const std::string &error_type, py::handle context);

// The fallback walks over the caller's context dict, changed in place.
facades::Outcome ladder_fallback(const facades::Ladder &ladder, py::dict context, facades::FallbackLog &log);
facades::Outcome embedding_fallback(py::dict context, facades::FallbackLog &log);
facades::Outcome image_model_fallback(py::dict context, facades::FallbackLog &log);
facades::Outcome import_fallback(py::dict context, facades::FallbackLog &log);
facades::Outcome graphrag_fallback(py::dict context, facades::FallbackLog &log);

// One handle_error of the manager `self`: its strategies, counters and retries
// as the Python instance holds them.
facades::Handled manager_handle_error(py::object self, py::object error_type, py::dict context,
                                      const facades::HostRef &error, facades::FallbackLog &log);

}  // namespace docmill::bind
