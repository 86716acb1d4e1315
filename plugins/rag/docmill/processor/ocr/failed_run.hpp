// Taking back what a failed page-processor run wrote, so that the document it
// leaves is either whole from another route or as it was before the run: the
// image files the run wrote. Its rows need no undo: a run's pages are
// committed with the document, whole or not at all (pages/page_document.hpp).
#pragma once

#include "plugins/rag/docmill/processor/ingest/document_images.hpp"

namespace docmill::ocr {

// Removes the files written since the snapshot (none when null), never
// raising: a failure is logged as a warning.
void undo_page_run(const docmill::ingest::FolderSnapshot *images);

}  // namespace docmill::ocr
