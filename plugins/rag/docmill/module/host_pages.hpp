// The OCR page store's Python side: the graph processor that extracts each
// stored page's entities (the host main module's `graphrag_processor`, else
// the module's own). Made and dropped with the GIL held; its calls take the
// GIL for themselves.
#pragma once

#include "common/py/pybind.hpp"
#include "plugins/rag/docmill/processor/pages/page_save.hpp"

namespace docmill::bind {

// The host main module's graphrag_processor, else the module's processor,
// published there when the attribute is missing or None. An ordinary error is
// the lookup's failure (with its trace); an interrupt passes on. Takes the GIL.
pages::GraphLookup page_graph_lookup();

}  // namespace docmill::bind
