/*
 * Turns the OCR processor's answer for one document into stored chunks and a status map.
 * direct_ocr_route runs the processor, ocr_page_queue turns the answer's pages into queue entries,
 * and store_queue passes those entries to the run's page save. The queue is complete before the
 * first save, so a malformed page or block ends the run with none of its entries stored. After the
 * saves the order matters: the all-failed check, then the commit, then the completed mark. A
 * std::exception thrown on the way ends in an error map, not in the caller.
 */
#include "plugins/rag/docmill/processor/ocr/direct_ocr.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <set>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/processor/ingest/document_images.hpp"
#include "plugins/rag/docmill/processor/ingest/run.hpp"
#include "plugins/rag/docmill/processor/ocr/page_images.hpp"
#include "plugins/rag/docmill/processor/ocr/parallel_pages.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::ocr {

namespace {

constexpr const char *OCR_API_URL = "http://localhost:11437/ocr";

// Returns the same reference it was given, so a result built from a temporary has to be copied
// within the same expression, as the route does with the processor's answer.
const Value &require_map(const Value &v, const char *what) {
    if (!v.is_object()) throw common::TypeError(std::string(what) + " is not a map");
    return v;
}

// The fallback stands in for an absent key only. A key that is present with null yields that null,
// so a page with "markdown": null does not fall back to its content but fails in text_of.
Value get(const Value &map, const char *key, Value fallback) {
    return map.contains(key) ? map[key] : std::move(fallback);
}

// The reference points into v. Callers that pass a temporary copy the text into a std::string of
// their own before the statement ends.
const std::string &text_of(const Value &v, const char *what) {
    if (!v.is_string()) throw common::TypeError(std::string(what) + " is not text");
    return v.get_ref<const std::string &>();
}

// A value in the settings wins even when it is empty or null; the environment and then the local
// address are tried only when the key is absent.
Value ollama_proxy(const Value &settings) {
    if (settings.contains("ollama_proxy")) return settings["ollama_proxy"];
    if (auto env = common::env::get("OLLAMA_PROXY_SERVER")) return *env;
    return "http://localhost:11434";
}

// Block ids become chunk numbers (page x 1000 + id): a page whose ids are not
// distinct whole numbers below 1000 has its blocks numbered by position, so no
// block's row replaces another's.
bool block_ids_usable(const Value &blocks) {
    // Ids 0, 1, 1 fail at the second 1, and the page is then numbered 0, 1, 2 by position. A
    // missing id counts as 0, so two blocks without ids clash as well. The upper limit keeps pages
    // apart: id 1000 on page 3 would give 3 x 1000 + 1000 = 4000, the number of page 4's block 0.
    std::set<int64_t> seen;
    for (const auto &b : blocks) {
        const Value id = get(b, "block_id", 0);
        if (!id.is_number_integer()) return false;
        const int64_t n = id.get<int64_t>();
        if (n < 0 || n >= 1000 || !seen.insert(n).second) return false;
    }
    return true;
}

// Values below 1 are refused here because store_queue casts the result to size_t, where a negative
// number would become a huge pool size.
int64_t worker_count(const Value &settings) {
    const Value n = get(settings, "max_workers", 1);
    if (!n.is_number_integer()) throw common::TypeError("max_workers is not a whole number");
    if (n.get<int64_t>() < 1) throw common::ValueError("max_workers must be greater than 0");
    return n.get<int64_t>();
}

// Step 4 of the page images: captions for both texts; a failure keeps what the
// texts held when it happened.
void describe_page(std::string &html, std::string &markdown, const Value &page_num, const std::string &folder,
                   const Value &settings, const OcrRoutePorts &ports) {
    const auto start = std::chrono::steady_clock::now();
    try {
        const Value proxy = ollama_proxy(settings);
        logger().info("🔧 [PaddleOCR] 페이지 " + common::py_str(page_num) + "에서 이미지 설명 생성 중...");
        // The two texts are captioned one after the other. If the second call throws, html already
        // carries its captions while markdown keeps the text it came with, and the page is still
        // queued.
        if (ports.describe) {
            html = ports.describe(html, folder, proxy);
            markdown = ports.describe(markdown, folder, proxy);
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.2f", s);
        logger().info(std::string("⏱️ [PaddleOCR] 이미지 설명 생성 시간: ") + buf + "초");
    } catch (const std::exception &e) {
        logger().error(std::string("❌ [PaddleOCR] 이미지 설명 생성 실패: ") + e.what());
        logger().error(docmill::ingest::traceback_text(e));
    }
}

// Adds up the chunk counts the page save returns, so a failed page adds 0 and does not stop the
// others. One block entry is enough to send the whole queue, page-level entries included, down the
// sequential path.
int64_t store_queue(const std::vector<Value> &queue, const Value &settings, const OcrRoutePorts &ports) {
    logger().info("📦 PaddleOCR 처리 완료, " + std::to_string(queue.size()) + "개 페이지 결과를 병렬로 DB 저장 시작");
    int64_t total = 0;
    bool blocks = false;
    for (const auto &e : queue)
        if (e.contains("is_block") && e["is_block"] == true) {
            blocks = true;
            break;
        }
    if (blocks) {
        logger().info("📦 블록 모드 감지, 순차 DB 저장 시작 (" + std::to_string(queue.size()) + "개 청크)");
        for (const auto &e : queue) total += ports.save_page(e);
        logger().info("✅ PaddleOCR 블록 모드 순차 DB 저장 완료: 총 " + std::to_string(total) + "개 청크");
        return total;
    }
    // Read only on this path, so an invalid max_workers does not fail a run whose queue holds
    // blocks.
    const int64_t workers = worker_count(settings);
    logger().info("📦 비블록 모드, 병렬 DB 저장 시작 (" + std::to_string(queue.size()) + "개 페이지, " +
                  std::to_string(workers) + " 워커)");
    // The lambda runs on worker threads and reads the queue by index through a reference; the
    // queue must not change while the pages are being stored.
    total = save_pages_in_parallel(queue.size(), static_cast<size_t>(workers),
                                   [&](size_t i) { return ports.save_page(queue[i]); });
    logger().info("✅ PaddleOCR 병렬 DB 저장 완료: 총 " + std::to_string(total) + "개 청크");
    return total;
}

}  // namespace

// Handles each page in a fixed order: pictures saved, references rewritten, captions added, quotes
// collapsed, entries queued. Entries follow page order, and within a block page the order of its
// blocks.
std::vector<Value> ocr_page_queue(const std::string &file_path, const Value &pages, const Value &settings,
                                  const OcrRoutePorts &ports) {
    const auto total_pages = static_cast<int64_t>(pages.size());
    const std::string folder = docmill::ingest::extraction_folder(file_path);
    const std::string doc_name = common::paths::splitext(common::paths::basename(file_path)).first;
    std::vector<Value> queue;
    for (const auto &raw : pages) {
        const Value &page = require_map(raw, "page");
        const Value page_num = get(page, "page_num", 1);
        const Value content = get(page, "content", "");
        // Both texts start from content when the page has no text of their own. Content itself is
        // type-checked only when it serves as such a fallback.
        std::string markdown = text_of(get(page, "markdown", content), "markdown");
        std::string html = text_of(get(page, "html", content), "html");
        const Value blocks = get(page, "blocks", Value::array());
        const Value has_blocks = get(page, "has_blocks", false);

        std::filesystem::create_directories(folder);
        // Has to come before the rewriting, which needs the mapping it returns, and before the
        // captions, which look for the pictures in the folder.
        PageImages images = save_page_images(page, page_num, doc_name, folder);
        if (!images.mapping.empty()) {
            html = rewrite_html(std::move(html), images);
            markdown = rewrite_markdown(std::move(markdown), images);
        }
        describe_page(html, markdown, page_num, folder, settings, ports);
        // Runs after the captioning so that it covers the caption text as well; markdown is left
        // as it is.
        html = collapse_quotes(std::move(html));
        logger().info("페이지 " + common::py_str(page_num) + ": " + std::to_string(images.matched.size()) +
                      "개 이미지, HTML 경로 치환 완료");
        const Value matched = images.matched;

        // A page flagged as a block page whose blocks are empty or not a list takes the other
        // branch and is queued as one page entry, so each page yields at least one entry.
        if (has_blocks == true && blocks.is_array() && !blocks.empty()) {
            const std::string count = std::to_string(blocks.size());
            logger().info("📦 페이지 " + common::py_str(page_num) + ": " + count + "개 블록 청크 생성");
            // The whole list is checked before the first block is queued, since block_ids_usable
            // already looks up keys in each block.
            for (const auto &b : blocks) require_map(b, "block");
            const bool own_ids = block_ids_usable(blocks);
            for (size_t idx = 0; idx < blocks.size(); ++idx) {
                const Value &block = blocks[idx];
                // All or nothing for the page: either each block keeps its own id or each takes
                // its position. Mixing the two could give one number twice.
                const Value block_id = own_ids ? get(block, "block_id", 0) : Value(static_cast<int64_t>(idx));
                const Value block_type = get(block, "type", "");
                std::string text = text_of(get(block, "content", ""), "block content");
                // A block's text comes from its own content, so its picture references are
                // rewritten here; the page's html and markdown do not enter block entries.
                if (!images.mapping.empty()) text = rewrite_markdown(std::move(text), images);
                // A table directly after a title block carries that title in its own chunk: "Sales
                // 2020" followed by the table text becomes the title, a blank line and the table.
                // The title block is still queued as an entry too. Another block between the two
                // prevents this, and a title of whitespace only is ignored.
                if (block_type == "table" && idx > 0) {
                    const Value &prev = require_map(blocks[idx - 1], "block");
                    const Value prev_type = get(prev, "type", "");
                    if (prev_type == "paragraph_title" || prev_type == "subtitle" || prev_type == "figure_title") {
                        const std::string title(
                            common::text::strip(text_of(get(prev, "content", ""), "block content")));
                        if (!title.empty()) {
                            text = title + "\n\n" + text;
                            logger().debug("📦 표 블록(block_id=" + common::py_str(block_id) +
                                           ")에 제목 포함: " + common::py_str(get(prev, "block_label", "")));
                        }
                    }
                }
                Value meta = Value::object({{"block_id", block_id},
                                            {"block_order", get(block, "block_order", 0)},
                                            {"block_label", get(block, "block_label", "")},
                                            {"bbox", get(block, "bbox", Value::array())},
                                            {"type", block_type},
                                            {"has_blocks", true}});
                Value result = Value::object({{"page_num", page_num},
                                              {"markdown", text},
                                              {"content", text},
                                              {"html", text},
                                              {"images", matched},
                                              {"tables", Value::array()},
                                              {"page_visual_description", ""},
                                              {"block_metadata", std::move(meta)}});
                // The is_block flag is what store_queue looks for when it picks the sequential
                // path. total_pages counts the answer's pages, not the queue's entries.
                queue.push_back(Value::object({{"page_result", std::move(result)},
                                               {"current_page", page_num},
                                               {"total_pages", total_pages},
                                               {"is_block", true}}));
            }
            logger().info("✅ 페이지 " + common::py_str(page_num) + ": " + count + "개 블록 청크 생성 완료");
        } else {
            // Content goes in as the processor gave it, without the rewritten references and
            // captions that html and markdown carry.
            Value result = Value::object({{"page_num", page_num},
                                          {"markdown", markdown},
                                          {"content", content},
                                          {"html", html},
                                          {"images", matched},
                                          {"tables", Value::array()},
                                          {"page_visual_description", ""}});
            queue.push_back(Value::object(
                {{"page_result", std::move(result)}, {"current_page", page_num}, {"total_pages", total_pages}}));
        }
    }
    return queue;
}

// The ports run_processor, save_page and completed are called without a check and must be set;
// describe, all_failed and commit may be empty.
Value direct_ocr_route(const std::string &file_path, const Value &settings, const OcrRoutePorts &ports) {
    logger().info("🟠 PaddleOCR로 문서 처리: " + file_path);
    try {
        Value config = Value::object();
        config["api_url"] = OCR_API_URL;
        // The timeout is handed on as text, both from the environment and as the default.
        config["timeout"] = common::env::get("RAG_PADDLEOCR_TIMEOUT").value_or("300");
        logger().info(std::string("[DEBUG] PaddleOCR API URL: ") + OCR_API_URL + " (내부 서비스)");
        const Value result = require_map(ports.run_processor(config), "OCR result");
        // An answer without a status compares as null and so counts as a failure.
        if (get(result, "status", nullptr) != "success") {
            const Value message = get(result, "message", "PaddleOCR 처리 실패");
            logger().error("❌ PaddleOCR 처리 실패: " + common::py_str(message));
            return Value::object({{"status", "error"}, {"message", message}});
        }
        const Value pages = get(result, "pages", Value::array());
        if (!pages.is_array()) throw common::TypeError("pages is not a list");
        const int64_t total_pages = static_cast<int64_t>(pages.size());
        logger().info("✅ PaddleOCR 처리 성공: " + std::to_string(total_pages) + " 페이지");
        const std::vector<Value> queue = ocr_page_queue(file_path, pages, settings, ports);
        // Since each page yields at least one entry, the queue is empty only when the answer has
        // no pages.
        if (queue.empty()) {
            logger().warning("⚠️ PaddleOCR 처리 결과에 청크가 없음");
            return Value::object({{"status", "error"}, {"message", "PaddleOCR 처리 결과에 텍스트가 없습니다"}});
        }
        const int64_t total_chunks = store_queue(queue, settings, ports);
        // Every page failing to store is a failed run, never a success.
        if (ports.all_failed && ports.all_failed()) {
            logger().error("❌ PaddleOCR 처리 실패: PaddleOCR 처리 실패");
            return Value::object({{"status", "error"}, {"message", "PaddleOCR 처리 실패"}});
        }
        // The commit comes before the completed mark: if it throws, control goes to the catch
        // below and the document is not marked completed.
        if (ports.commit) ports.commit();
        ports.completed(common::paths::basename(file_path), "PaddleOCR 처리 완료");
        return Value::object({{"status", "success"},
                              {"message", "PaddleOCR 처리 완료 (" + std::to_string(total_chunks) + "개 청크, " +
                                              std::to_string(total_pages) + "페이지 저장됨)"},
                              {"processed_by", "paddleocr"},
                              {"total_pages", total_pages},
                              {"total_chunks", total_chunks}});
    } catch (const std::exception &e) {
        logger().error(std::string("❌ PaddleOCR 처리 중 오류: ") + e.what());
        logger().error(docmill::ingest::traceback_text(e));
        return Value::object(
            {{"status", "error"}, {"message", std::string("PaddleOCR 처리 중 오류 발생: ") + e.what()}});
    }
}

}  // namespace docmill::ocr
