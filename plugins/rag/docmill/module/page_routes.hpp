// The page-processor routes that single-file ingestion installs (OCR and
// vision, direct and after a hand-off marker), for other ingestion entries to
// reach the same implementation. Made and dropped with the GIL held; its
// methods take the GIL themselves.
#pragma once

#include <memory>

#include "common/py/pybind.hpp"
#include "plugins/rag/docmill/processor/ingest/ingest.hpp"

namespace docmill::bind {

std::unique_ptr<ingest::PageRoutes> make_page_routes(py::object processor);

}  // namespace docmill::bind
