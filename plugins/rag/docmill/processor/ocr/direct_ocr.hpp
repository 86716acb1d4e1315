// The direct OCR route: a PDF of the `ocr` profile goes whole to the OCR page
// processor; each page's pictures are saved and linked (page_images.hpp), every
// page, or every layout block of a block page, is queued and stored through
// the run's page save, and the document is marked completed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/json.hpp"

namespace docmill::ocr {

using common::Value;

// What the route reaches outside itself, all for one run.
struct OcrRoutePorts {
    // Makes the processor from the config and runs it on the file with the
    // run's progress callback; returns its result. Throws on any failure.
    std::function<Value(const Value &config)> run_processor;
    // Captions the image tags of a text whose pictures lie in the folder
    // (content, folder, proxy address). Empty: texts keep no captions.
    std::function<std::string(const std::string &content, const std::string &folder, const Value &proxy)> describe;
    // save_page_to_db of the run: the chunk count, 0 when the page failed.
    // Called from worker threads in parallel mode.
    std::function<int64_t(const Value &entry)> save_page;
    // Whether every page the run tried to store failed.
    std::function<bool()> all_failed;
    // Commits the document the page saves gathered, whole (see
    // pages/page_document.hpp). Throws its failure. Empty: nothing to commit.
    std::function<void()> commit;
    // update_doc_status(name, "completed", label).
    std::function<void(const std::string &name, const std::string &label)> completed;
};

// The page queue of one OCR result (the page loop): one entry per page-level
// page, one per block of a block page. Writes the pictures. Throws on a page
// or block that is not a map, or texts that are not text.
std::vector<Value> ocr_page_queue(const std::string &file_path, const Value &pages, const Value &settings,
                                  const OcrRoutePorts &ports);

// The whole route: always a ProcessResult.
Value direct_ocr_route(const std::string &file_path, const Value &settings, const OcrRoutePorts &ports);

}  // namespace docmill::ocr
