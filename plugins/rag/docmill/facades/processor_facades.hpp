// The thin entry points over the two process-wide processors: the standard
// and knowledge-graph facades, the utilities that ingest through a fresh
// facade, and the texts of the deprecation wrappers. Each facade call is one
// guarded block whose failure leaves as a general error made of the facade's
// prefix and the caught error's text; nested facades add their prefixes up,
// outer first. Interrupts are not std::exceptions and pass unwrapped.
#pragma once

#include <string>

#include "common/errors.hpp"
#include "plugins/rag/docmill/facades/fallback_types.hpp"

namespace docmill::facades {

// What a facade call does with the host, in order.
class FacadePort {
  public:
    virtual ~FacadePort() = default;
    // The forwarded call: ingestion of the file, or the graph processing of
    // the document run to its end. Its result is handed back unread.
    virtual HostRef run() = 0;
    // The completion line's place, after the call: a check of the result
    // (the utilities' map check) may follow it inside the block.
    virtual void after_line(const HostRef &) {}
};

// A facade: the call, then `completion_line` at info, inside the block whose
// failure becomes common::GeneralError("<prefix>: <text>").
HostRef run_facade(FacadePort &port, FallbackLog &log, const std::string &failure_prefix,
                   const std::string &completion_line);

// "StandardDocumentProcessor 처리 실패: " and the others.
std::string failure_prefix(const char *class_name);

extern const char *const STANDARD_COMPLETION;          // followed by the file path
extern const char *const GRAPH_COMPLETION;             // alone
extern const char *const UTILS_COMPLETION;             // followed by the file path
extern const char *const GRAPH_PROCESSOR_UNAVAILABLE;  // the wrapper holds no processor
// A coroutine of a host's GraphRAGProcessor cannot be waited for on the
// thread that runs the host's loop.
extern const char *const GRAPH_LOOP_REFUSAL;

// The refusal above: raised as it is, never wrapped in a facade's prefix.
struct LoopRefusal : common::RuntimeError {
    LoopRefusal() : common::RuntimeError(GRAPH_LOOP_REFUSAL) {}
};

// Whether `path` (the file system's bytes) names an existing regular file,
// links followed; a path that cannot be examined (NUL inside, too long, no
// search permission on the way) counts as not existing.
bool is_regular_file_path(const std::string &path);

// The deprecation warnings, one per entry point.
extern const char *const DEPRECATED_GET_INSTANCE;
extern const char *const DEPRECATED_PROCESS_DOCUMENT;
extern const char *const DEPRECATED_GRAPH_CONSTRUCTOR;
extern const char *const DEPRECATED_GRAPH_PROCESS_DOCUMENT;

}  // namespace docmill::facades
