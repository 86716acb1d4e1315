// The direct vision route: a PDF or image of the `intelligence` profile goes
// whole to the vision page processor, whose pages are queued by the run's page
// callback as they finish (from the processor's own threads) and stored after
// the run, one by one or on a pool of `max_workers` threads. The vision marker
// route (vision_marker.hpp) runs the same page phase.
//
// The document's pages are committed together once the run succeeded; a
// failed run commits nothing and takes back its image files before the
// standard route runs, so the file is neither stored twice nor half.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace docmill::ocr {

using common::Value;

// What a route reads of the processor's answer.
struct VisionAnswer {
    enum class Shape { MAP, OTHER };
    Shape shape = Shape::OTHER;
    // MAP: status and message (nullopt when absent), the two logged counts (0 when absent).
    std::optional<Value> status, message;
    Value successful_pages = 0, total_pages = 0;
    // OTHER: its length, or why it has none.
    std::optional<size_t> length;
    std::string length_error;
};

// What a vision route reaches outside itself, all for one run.
struct VisionPorts {
    // Builds the processor from the config and runs it on the file with the
    // run's callbacks (process_document(path, progress, page callback,
    // mark_complete_in_redis=True)). Throws on any failure, the module missing
    // included.
    std::function<VisionAnswer(const Value &config, const std::string &path)> run_processor;
    // The run's page queue, read once after the processor returned.
    std::function<size_t()> queued_pages;
    // The run's page save of queue entry i: its chunk count, 0 when the page
    // failed. Called from worker threads in parallel mode.
    std::function<int64_t(size_t index)> save_page;
    // Whether every page the run tried to store failed.
    std::function<bool()> all_failed;
    // Commits the document the page saves gathered, whole (see
    // pages/page_document.hpp). Throws its failure. Empty: nothing to commit.
    std::function<void()> commit;
    // _convert_durivov_to_documents over the answer's pages: the document count.
    std::function<size_t()> convert_documents;
    // update_doc_status(name, "completed", label).
    std::function<void(const std::string &name, const std::string &label)> completed;
    // KnowledgeGraph(), its user_id set, detect_communities(owner): the count.
    std::function<size_t(const Value &owner)> detect_communities;
    // Takes back the run's image files; never throws.
    std::function<void()> undo;
};

// The five-entry processor config, settings first, then the environment.
Value vision_config(const Value &settings);

// What the page phase of a successful run hands on.
struct VisionPages {
    size_t queued = 0;
    int64_t total_chunks = 0;
    size_t documents = 0;
};

// The run from the processor call to the conversion of the pages (the marker
// route's texts carry "[마커]"). Throws the run's failure: the processor's,
// a failed answer's message, an answer without a length, or every stored
// page failing.
VisionPages run_vision_pages(const std::string &path, const Value &settings, const VisionPorts &ports, bool marker);

// Community detection for the caller's user id, "admin" when it is empty;
// its failure is logged and goes no further.
void detect_owner_communities(const Value &user_id, const VisionPorts &ports);

// The route's success result: a ProcessResult map, never the page documents.
Value vision_success(const std::string &file_path, const Value &user_id, const VisionPages &pages);

// The direct route: the success result, or nullopt when the run failed (after
// its undo) and the standard route is to take the file.
std::optional<Value> direct_vision_route(const std::string &file_path, const Value &user_id, const Value &settings,
                                         const VisionPorts &ports);

}  // namespace docmill::ocr
