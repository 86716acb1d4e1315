// The OCR marker route: an office or HWP document that extraction converted to
// a PDF in the `ocr` profile goes to the OCR page processor, and what it
// recognised is stored on the route's own thread as the page loop reaches it:
// one document per page (page mode, with the page's pictures saved beside the
// document and linked), or one per recognised table and described image
// (block mode, RAG_BLOCK_MODE); the document is committed whole once its last
// page is saved. The converted PDF and its Redis key are then removed. An
// error exit commits nothing and takes back the image files of the run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/json.hpp"
#include "plugins/rag/docmill/processor/ocr/converted_pdf_cleanup.hpp"

namespace docmill::ocr {

using common::Value;

struct OcrMarkerPorts {
    // Builds the processor from the config and runs it on the PDF with the
    // run's progress callback; returns its answer. Throws on any failure.
    std::function<Value(const Value &config, const std::string &pdf_path)> run_processor;
    // _save_page_documents_to_db([Document(text, metadata)], path, user_id,
    // page, total_pages, settings=..., chunk_offset=offset). Throws its failure.
    std::function<void(const std::string &text, const Value &metadata, const std::string &path, const Value &page_num,
                       int64_t total_pages, int64_t chunk_offset)>
        save_document;
    // Commits the document the saves gathered, whole (see
    // pages/page_document.hpp). Throws its failure. Empty: nothing to commit.
    std::function<void()> commit;
    KeyRemover remove_key;  // empty: delete_redis_key
};

// The file name of one page picture: <doc>_page_<page>_<suffix>.<format>, the
// suffix the part of the key's base name after its last underscore, the format
// "jpeg" for base64 text starting "/9j/", else "png". common::ValueError when
// the page number is not whole or the name is not one path component.
std::string marker_image_name(const std::string &doc_name, const Value &page_num, const std::string &key,
                              const std::string &data);

// The page text with each saved picture's four reference forms rewritten.
std::string rewrite_marker_references(std::string text,
                                      const std::vector<std::pair<std::string, std::string>> &mapping);

// The whole route: always a ProcessResult.
Value ocr_marker_route(const Value &marker, const std::string &file_path, const Value &user_id,
                       const std::string &owner, const Value &settings, const OcrMarkerPorts &ports);

}  // namespace docmill::ocr
