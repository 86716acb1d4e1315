// Taking back what a failed page-processor run stored, so that the document
// it leaves is either whole from another route or not searchable at all: the
// rows of the owner's file and the image files the run wrote.
#pragma once

#include <string>

#include "common/json.hpp"
#include "plugins/rag/docmill/processor/ingest/document_images.hpp"

namespace docmill::ocr {

// Deletes the page-store rows of one owner's file (the page store's identity:
// owner and absolute normalised path) in one committed statement; the number
// of rows deleted. Throws on a database failure.
int64_t remove_page_rows(const std::string &user_id, const std::string &file_path);

// The undo of a failed run, never raising: rows when the run could store any
// (a text user id), then the files written since the snapshot. Failures are
// logged as warnings.
void undo_page_run(const common::Value &user_id, const std::string &file_path,
                   const docmill::ingest::FolderSnapshot *images);

}  // namespace docmill::ocr
