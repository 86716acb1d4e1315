// The Python side of batch ingestion (DocumentProcessor.add_documents): a
// run's collaborators over the processor and the module, each taking the GIL
// for its own call, and the run over them. What the host may suspend (a
// chunk's enhanced embedding on the host's pool, a host-published graph
// processor) is awaited on the caller's loop, so the loop serves other work
// meanwhile.
#pragma once

#include "common/json.hpp"
#include "common/py/async_bridge.hpp"
#include "common/py/pybind.hpp"
#include "plugins/rag/docmill/processor/batch/batch_ingest.hpp"

namespace docmill::bind {

// One run for the processor `self`, on the run's worker thread without the
// GIL: its summary record. Interrupts and cancellation reach the caller as
// the Python exceptions they stand for.
common::Value run_add_documents(const py::object &self, const batch::BatchArgs &args,
                                const common::py_util::CallContext &ctx);

}  // namespace docmill::bind
