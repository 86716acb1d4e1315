// The end of each pass (the chunk's report, or its failure entry) and the
// summary, the "done" status and the result of the standard route.
#include "common/text.hpp"
#include "plugins/rag/docmill/processor/ingest/run.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::ingest {

namespace {

size_t list_size(const Value &map, const char *key) {
    auto it = map.find(key);
    return it != map.end() && (it->is_array() || it->is_object()) ? it->size() : 0;
}

// The entries of a result that came as a map (the result quotes them as its
// text length when there is no text).
size_t map_entries(const ExtractResult &content) {
    if (const auto *set = std::get_if<extract::ChunkSetResult>(&content)) return set->entries;
    if (const auto *pages = std::get_if<extract::PageDocumentsResult>(&content)) return pages->entries;
    if (const auto *other = std::get_if<extract::HostResult>(&content)) return other->entries;
    return 0;
}

}  // namespace

void report_chunk(Run &run, const PreparedChunk &c) {
    auto enhanced = c.enhanced.find("enhanced");
    const bool is_enhanced = enhanced != c.enhanced.end() && common::truthy(*enhanced);
    logger().info("  [Chunk " + std::to_string(c.i) + "/" + std::to_string(c.total_chunks) +
                  "] - Page: " + common::py_str(c.page_number) + " / " + common::py_str(c.total_pages) + " - " +
                  (is_enhanced ? "✓ Enhanced" : "○ Basic") +
                  " (Q:" + std::to_string(list_size(c.enhanced, "questions")) +
                  ", K:" + std::to_string(list_size(c.enhanced, "keywords")) + ")");
    // Document text stays out of the console unless debugging output is on.
    if (logger().enabled(false, true, "INFO"))
        for (const auto &line : common::text::splitlines(c.chunk_text)) logger().debug("    " + line);
    logger().info("  ----------------------------------------");
    ++run.successful_chunks;
}

void record_chunk_failure(Run &run, int64_t i, int64_t total, const std::string &error) {
    logger().info("[" + std::to_string(i) + "/" + std::to_string(total) + "] Failed to process chunk: " + error);
    Value entry = Value::object();
    entry["chunk_index"] = i;
    entry["reason"] = "processing_error";
    entry["error"] = error;
    run.failed_chunks.push_back(std::move(entry));
}

Value finish(Run &run) {
    const auto total = static_cast<int64_t>(run.chunks.size());
    const ExtractResult &content = run.text_content;
    const auto *text = std::get_if<extract::TextResult>(&content);
    const bool is_text = text != nullptr;
    const auto text_chars = is_text ? static_cast<int64_t>(common::text::cp_len(text->text)) : 0;

    Value details = Value::object();
    details["total_chunks"] = total;
    details["successful_chunks"] = run.successful_chunks;
    details["failed_chunks"] = static_cast<int64_t>(run.failed_chunks.size());
    details["text_length"] = is_text ? Value(text_chars) : Value("unknown");
    details["average_chunk_size"] =
        is_text && total > 0 ? Value(static_cast<double>(text_chars) / static_cast<double>(total)) : Value("unknown");
    details["user_id"] = run.owner;
    if (std::holds_alternative<extract::ChunkSetResult>(content)) {
        int64_t sum = 0;
        for (const auto &c : run.chunks)
            if (c.is_string()) sum += static_cast<int64_t>(common::text::cp_len(c.get_ref<const std::string &>()));
        details["text_length"] = sum;
        if (total > 0) details["average_chunk_size"] = static_cast<double>(sum) / static_cast<double>(total);
    }
    const bool success = run.successful_chunks > 0;
    // Some chunks stored and some failed is neither: the caller and the batch
    // summary must see that part of the file is missing.
    const bool partial = success && !run.failed_chunks.empty();
    const std::string status = partial ? "partial_success" : success ? "success" : "error";
    logger().log_embedding_result(run.file_path, status, common::py_str(details));
    if (!run.failed_chunks.empty()) {
        Value info = Value::object();
        info["failed_chunks"] = run.failed_chunks;
        logger().log_error_document(run.file_path, "PARTIAL_CHUNK_PROCESSING_FAILED",
                                    std::to_string(run.failed_chunks.size()) + " chunks failed to process", &info);
    }
    // A document that gave no chunk had nothing to save: its text was empty
    // (the batch ingestion reports it in the same words).
    const std::string message = partial ? "Failed to save " + std::to_string(run.failed_chunks.size()) + " of " +
                                              std::to_string(total) + " chunks"
                                : success    ? "Text extraction and save completed"
                                : total == 0 ? "No text extracted from " + run.file_path
                                             : "Failed to save any chunks";
    // Nothing stored is no finished document: its record ends in the error step.
    if (success) {
        run.status("done", "완료");
    } else {
        Value extra = Value::object();
        extra["error_msg"] = message;
        run.status("error", "오류", &extra);
    }

    Value r = Value::object();
    r["status"] = status;
    r["message"] = message;
    r["file_path"] = run.file_path;
    r["text_length"] = is_text ? text_chars : static_cast<int64_t>(map_entries(content));
    r["total_chunks"] = total;
    r["successful_chunks"] = run.successful_chunks;
    r["failed_chunks"] = total - run.successful_chunks;
    r["updated"] = run.is_updated;
    r["user_id"] = run.owner;
    r["images_queued"] = run.enable_images ? static_cast<int64_t>(run.images.size()) : 0;
    return r;
}

}  // namespace docmill::ingest
