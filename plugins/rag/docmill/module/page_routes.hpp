// The page-processor routes as ingestion reaches them (ingest::PageRoutes),
// over the platform's processor modules, loaded by name for each run, and the
// run context OcrRun (page queue, callbacks, page saves). Made and dropped
// with the GIL held; its routes are called with the GIL released and take it
// for each Python call alone.
#pragma once

#include <memory>

#include "common/json.hpp"
#include "common/py/pybind.hpp"
#include "plugins/rag/docmill/processor/ingest/ingest.hpp"

namespace docmill::bind {

// The routes of one processor. caller_user_id is the user id the caller of
// process_document gave (null when none): the marker routes store and convert
// pages under it, while their results name the document owner they are given.
std::unique_ptr<ingest::PageRoutes> make_page_routes(py::object processor, common::Value caller_user_id);
// The same routes for a caller that stores each document under its owner
// (batch ingestion, which replaces an owner's rows of a path as a whole).
std::unique_ptr<ingest::PageRoutes> make_page_routes(py::object processor);

}  // namespace docmill::bind
