// The rules of the awaitable embedding wrappers (_create_embedding_async and
// _create_enhanced_embedding_async): where the blocking computation runs and
// what a failure turns into. The coroutine objects that carry them out on
// the host's event loop live at the binding edge.
//
//   - A pool that tests true is the executor of the one call; any other value
//     means the call runs inline on the awaiting thread. No other pool is ever
//     used: none is made and the loop's default executor is never asked.
//   - Plain wrapper: a failure (submitting, computing, a result that is not a
//     list) is logged and raised again unchanged.
//   - Enhanced wrapper: a failure (the same, the result not being a map) is
//     logged, then the plain embedding is computed inline and wrapped in the
//     fallback map; its failure reaches the caller.
//   - Cancellation and interrupts are never caught, logged or replaced.
#pragma once

#include <string>

#include "common/json.hpp"

namespace docmill {

enum class EmbeddingRoute { POOL, INLINE };

inline EmbeddingRoute embedding_route(bool pool_is_true) {
    return pool_is_true ? EmbeddingRoute::POOL : EmbeddingRoute::INLINE;
}

// The error line of a caught failure.
void log_embedding_async_failure(bool enhanced, const std::string &message);

// The enhanced wrapper's own fallback: the vector with empty questions,
// keywords and topics, enhanced false, in that order.
common::Value enhanced_embedding_fallback(common::Value embedding);

}  // namespace docmill
