// The extraction result turned into the document's chunk list and its
// document-level metadata.
#include <sys/stat.h>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/chunking/records.hpp"
#include "plugins/rag/docmill/chunking/split_text.hpp"
#include "plugins/rag/docmill/processor/ingest/document_split.hpp"
#include "plugins/rag/docmill/processor/ingest/run.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::ingest {

namespace {

// None becomes nullopt, while an empty string stays a value of its own. Any other type throws
// before any cutting starts.
std::optional<std::string> strategy_text(const Value &strategy) {
    if (strategy.is_null()) return std::nullopt;
    if (!strategy.is_string())
        throw common::TypeError("chunking_strategy must be str or None, not " + common::py_repr(strategy));
    return strategy.get<std::string>();
}

// Gives the Python type name for error and log lines; whatever matches no test, null included,
// comes out as NoneType.
std::string kind_of(const Value &v) {
    if (v.is_object()) return "dict";
    if (v.is_array()) return "list";
    if (v.is_string()) return "str";
    if (v.is_boolean()) return "bool";
    if (v.is_number_integer()) return "int";
    if (v.is_number_float()) return "float";
    return "NoneType";
}

}  // namespace

// Both modes go through the same split_text call: without pages only the text is cut, with pages
// each one becomes an item of its own. The strategy is checked first, so a wrong type throws
// before any page is copied.
std::vector<Value> split_document(const std::string &text, const std::optional<std::string> &ext, const Value &strategy,
                                  const std::vector<PageDocument> *pages) {
    chunking::SplitTextArgs args;
    args.text = text;
    args.file_ext = ext;
    args.chunking_strategy = strategy_text(strategy);
    if (pages) {
        std::vector<chunking::PageItem> items;
        for (const auto &p : *pages) {
            chunking::PageItem item;
            item.is_document = true;
            item.text = p.text;
            if (p.metadata.is_object()) {
                // The two keys are handed over separately and neither stands in for the other. A
                // page whose metadata is not a map, or lacks a key, leaves that field unset.
                if (auto it = p.metadata.find("page"); it != p.metadata.end()) item.metadata_page = *it;
                if (auto it = p.metadata.find("page_number"); it != p.metadata.end()) item.metadata_page_number = *it;
            }
            // One item is pushed for each page, in page order and with none skipped, because
            // metadata_item of the returned records is used below as an index into pages. Skipping
            // an empty page here would give the later chunks the wrong page's metadata.
            items.push_back(std::move(item));
        }
        args.page_texts = std::move(items);
    }
    std::vector<Value> out;
    for (const auto &r : chunking::split_text(args)) {
        Value v = chunking::record_to_value(r);
        // A page's chunks carry the page's own metadata map.
        if (pages && r.metadata_item && *r.metadata_item < pages->size())
            v["metadata"] = (*pages)[*r.metadata_item].metadata;
        out.push_back(std::move(v));
    }
    return out;
}

// Fills run.chunks and run.metadata from whichever kind of result run.text_content holds. A failed
// extraction of anything but a PDF leaves through EarlyResult, and content of an unusable type
// leaves through TypeError.
void split_extraction(Run &run) {
    const std::string base = common::paths::basename(run.file_path);
    ExtractResult &content = run.text_content;
    if (std::holds_alternative<extract::NoResult>(content)) {
        if (common::text::ends_with(common::text::lower(run.file_path), ".pdf")) {
            logger().warning("PDF 텍스트 추출 결과가 비어있음 - 이미지 설명 기반 청크 생성을 위해 계속 진행");
            // content is a reference, so this replaces run.text_content itself. The empty chunk
            // set then takes the pre-chunked route below and ends with no chunks, which lets the
            // image step supply them. The page total of 1 is a fixed value, not a count.
            content = extract::ChunkSetResult{
                .meta =
                    Value::object({{"page_number", 1}, {"total_pages", 1}, {"extraction_method", "image_only_pdf"}})};
        } else {
            struct stat st {};
            Value info = Value::object();
            // A file that can no longer be read by stat is logged with size 0, so the extraction
            // failure is still reported.
            info["file_size"] = ::stat(run.file_path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
            info["file_type"] = common::paths::splitext(run.file_path).second;
            info["timestamp"] = common::clock::system_local_strftime("%Y-%m-%d %H:%M:%S");
            logger().log_error_document(run.file_path, "TEXT_EXTRACTION_FAILED", "Failed to extract content", &info);
            Value r = Value::object();
            r["status"] = "error";
            r["message"] = "Text extraction failed";
            r["file_path"] = run.file_path;
            r["user_id"] = run.owner;
            throw EarlyResult{std::move(r)};
        }
    }
    run.status("split", "청크 분할 중");
    const std::string ext = common::paths::splitext(run.file_path).second;  // letter case as written

    if (const auto *set = std::get_if<extract::ChunkSetResult>(&content)) {
        logger().info("Using pre-chunked content for " + base);
        // Tested before the chunks are taken, so that a value of the wrong type is refused and
        // does not pass for an empty list.
        if (set->unlisted_chunks)
            throw common::TypeError("chunks must be a list, not " + kind_of(*set->unlisted_chunks));
        // Copied and not moved: run.text_content keeps its own chunks.
        run.chunks = set->chunks;
        const Value *meta = extract::meta_record(*set);
        run.metadata = meta ? *meta : Value::object();
    } else if (const auto *documents = std::get_if<extract::PageDocumentsResult>(&content)) {
        const std::vector<PageDocument> &pages = documents->pages;
        logger().info("Using page documents for " + base);
        logger().info("Splitting text into chunks for " + base);
        logger().info("Chunking strategy: " + common::py_str(run.chunking_strategy) +
                      ", RAG mode: " + common::py_str(run.rag_mode));
        // The text argument is empty because the pages carry all the text.
        auto result = split_document("", ext, run.chunking_strategy, &pages);
        logger().info("Chunks result type: list, length: " + std::to_string(result.size()));
        logger().info("First chunk type: " + (result.empty() ? std::string("empty list") : kind_of(result.front())));
        const auto page_count = static_cast<int64_t>(pages.size());
        if (!result.empty()) {
            const bool records = result.front().is_object();
            logger().info(records ? "Page-based chunking successful with dict format"
                                  : "Page-based chunking successful with text format");
            run.metadata =
                Value::object({{"total_pages", page_count},
                               {"extraction_method", records ? "page_documents_dict" : "page_documents_text"}});
            // The records stay whole here, each with its page's metadata, unlike the plain text
            // route below, which keeps only their text.
            run.chunks = std::move(result);
        } else {
            logger().info("Page-based chunking failed, falling back to regular chunking");
            std::vector<std::string> texts;
            for (const auto &p : pages) texts.push_back(p.text);
            // The fallback drops the page borders and cuts one joined text. Three pages "a", "b"
            // and "c" become 7 characters, with a blank line between neighbours; the metadata then
            // says page_number 1 and total_pages 3, since a chunk can no longer be tied to its
            // page.
            const std::string joined = common::text::join(texts, "\n\n");
            logger().info("Combined text length: " + std::to_string(common::text::cp_len(joined)) + " characters");
            run.chunks = split_document(joined, ext, run.chunking_strategy, nullptr);
            logger().info("Fallback chunks result: list, count: " + std::to_string(run.chunks.size()));
            run.metadata = Value::object({{"page_number", 1}, {"total_pages", page_count}});
        }
    } else {
        const auto *plain = std::get_if<extract::TextResult>(&content);
        if (!plain) {
            // Only a host's value of another kind is left here: the markers went to their routes.
            const auto *other = std::get_if<extract::HostResult>(&content);
            throw common::TypeError("text must be str or None, not " + (other ? other->type_name : "dict"));
        }
        logger().info("Splitting text into chunks for " + base);
        logger().info("Chunking strategy: " + common::py_str(run.chunking_strategy) +
                      ", RAG mode: " + common::py_str(run.rag_mode));
        auto result = split_document(plain->text, ext, run.chunking_strategy, nullptr);
        if (!result.empty() && result.front().is_object()) {
            const Value &first = result.front();
            auto page = first.find("page");
            auto total = first.find("total_pages");
            // Only the first record sets the document's metadata, and each missing key falls back
            // to 1. A first record with page 3 and no total_pages gives page_number 3 and
            // total_pages 1; the page values of later records are not read.
            run.metadata = Value::object({{"page_number", page != first.end() ? *page : Value(1)},
                                          {"total_pages", total != first.end() ? *total : Value(1)}});
            for (auto &item : result) {
                auto text = item.find("text");
                if (text == item.end()) throw common::KeyError("'text'");
                // This route appends where the others assign, so run.chunks has to be empty on
                // entry or older chunks would stay in front.
                run.chunks.push_back(*text);
            }
        } else {
            run.metadata = Value::object({{"page_number", 1}, {"total_pages", 1}});
            run.chunks = std::move(result);
        }
    }
    // An empty list is no error at this point, because the image step may still replace the
    // chunks.
    if (run.chunks.empty())
        logger().info("청크 분할 결과가 비어있음 - 이미지 처리 후 대체 청크 생성 여부를 확인합니다.");
}

}  // namespace docmill::ingest
