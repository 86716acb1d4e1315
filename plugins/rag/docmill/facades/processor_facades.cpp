/*
 * Wraps a blocking processor call so that callers see one log line on success and one kind of
 * error on failure, and holds the fixed texts of these facades. run_facade does the wrapping
 * around a FacadePort, and is_regular_file_path is a separate check on the file system.
 */
#include "plugins/rag/docmill/facades/processor_facades.hpp"

#include <sys/stat.h>

#include <exception>

#include "common/errors.hpp"

namespace docmill::facades {

const char *const STANDARD_COMPLETION = "StandardDocumentProcessor.process_standard_document 완료: ";
const char *const GRAPH_COMPLETION = "GraphRAGDocumentProcessor.process_with_knowledge_graph 완료";
const char *const UTILS_COMPLETION = "DocumentProcessingUtils.process_with_standard_processor 완료: ";
const char *const GRAPH_PROCESSOR_UNAVAILABLE = "GraphRAGProcessor is not available";
const char *const GRAPH_LOOP_REFUSAL =
    "GraphRAGProcessor.process_document is a coroutine and this thread runs an event loop: "
    "await it there instead of calling the blocking facade";

const char *const DEPRECATED_GET_INSTANCE =
    "DocumentProcessor is deprecated, use ProcessorFactory.create_standard_processor() instead";
const char *const DEPRECATED_PROCESS_DOCUMENT =
    "Global process_document is deprecated, use DocumentProcessingUtils.process_with_standard_processor instead";
const char *const DEPRECATED_GRAPH_CONSTRUCTOR =
    "GraphRAGProcessor is deprecated, use ProcessorFactory.create_graphrag_processor() instead";
const char *const DEPRECATED_GRAPH_PROCESS_DOCUMENT =
    "GraphRAGProcessor.process_document is deprecated, use GraphRAGDocumentProcessor.process_with_knowledge_graph "
    "instead";

std::string failure_prefix(const char *class_name) { return std::string(class_name) + " 처리 실패: "; }

// The completion line is written before after_line runs. Both are inside the try, so a failure in
// either also becomes a GeneralError, although run had succeeded.
HostRef run_facade(FacadePort &port, FallbackLog &log, const std::string &prefix, const std::string &completion_line) {
    try {
        HostRef result = port.run();
        log.line(Level::info, completion_line);
        port.after_line(result);
        return result;
    } catch (const LoopRefusal &) {
        // Caught ahead of the general handler so that it keeps its own type and text, without the
        // prefix.
        throw;
    } catch (const std::exception &e) {
        throw common::GeneralError(prefix + e.what());
    }
}

bool is_regular_file_path(const std::string &path) {
    // c_str() would end at an embedded NUL, and stat would then judge a shorter path than the one
    // given.
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts; a path that cannot be
    // examined gives false.
    if (::stat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode);
}

}  // namespace docmill::facades
