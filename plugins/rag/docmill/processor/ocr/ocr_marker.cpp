/*
 * Processes a marker file, which names an original document and a PDF converted from it, through
 * the OCR processor and stores the result under the original's name. ocr_marker_route reads the
 * marker, runs the processor on the PDF and sends each page to block_page or text_page, depending
 * on the settings; both store through save. The pages share one MarkerRun, and nothing is
 * committed until the last page has gone through. Both failure paths call undo for the pictures,
 * and each outcome after the marker is read ends with a cleanup of the converted PDF.
 */
#include "plugins/rag/docmill/processor/ocr/ocr_marker.hpp"

#include <filesystem>
#include <memory>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/base64.hpp"
#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/processor/ingest/document_images.hpp"
#include "plugins/rag/docmill/processor/ingest/run.hpp"
#include "plugins/rag/docmill/processor/ocr/failed_run.hpp"
#include "plugins/rag/docmill/processor/ocr/page_images.hpp"
#include "plugins/rag/docmill/processor/ocr/vision_marker.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::ocr {

namespace {

constexpr const char *MARKER_OCR_API_URL = "http://localhost:11437/ocr";

// Stricter than a plain lookup: a value that is not a map throws even though a fallback is given.
// A key present with null yields the null.
Value marker_get(const Value &map, const char *key, Value fallback) {
    if (!map.is_object())
        throw common::TypeError(std::string("'") + common::py_type_name(map) + "' object has no attribute 'get'");
    auto it = map.find(key);
    return it == map.end() ? std::move(fallback) : *it;
}

const std::string &marker_str(const Value &v, const char *what) {
    if (!v.is_string()) throw common::TypeError(std::string(what) + " must be str, not " + common::py_type_name(v));
    return v.get_ref<const std::string &>();
}

// Counts UTF-8 characters for the log by skipping continuation bytes, whose top two bits are 10.
// "표 1" has 5 bytes but counts as 3.
size_t characters(const std::string &s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Without the separator the whole text comes back: "imgs/a.png" cut at '/' gives "a.png", and so
// does "a.png".
std::string after_last(const std::string &s, char c) {
    const size_t at = s.rfind(c);
    return at == std::string::npos ? s : s.substr(at + 1);
}

// Everything the page loop shares.
struct MarkerRun {
    // The struct holds references to the route's locals and arguments, so it must not outlive the
    // call that builds it.
    const std::string &original_filename;
    const std::string &original_file_path;
    const std::string &folder;  // empty: the source name allows no picture folder
    const Value &settings;
    const OcrMarkerPorts &ports;
    int64_t total_pages = 0;
};

// Step 3 of page mode: the pictures saved, the text's references rewritten.
// Any failure costs the pictures only, never the page.
std::string page_pictures(const MarkerRun &run, const Value &page_num, const Value &images_base64,
                          std::string html_content) {
    try {
        // Thrown only to reach the catch below, which logs it and lets the page's text go on with
        // its references untouched.
        if (run.folder.empty()) throw common::ValueError("image folder not allowed for " + run.original_filename);
        if (!images_base64.is_object()) throw common::TypeError("images_base64 is not a map");
        const std::string doc_name = common::paths::splitext(run.original_filename).first;
        std::filesystem::create_directories(run.folder);
        std::vector<std::pair<std::string, std::string>> mapping;
        for (const auto &[key, data] : images_base64.items()) {
            // Each picture has its own try, so one with bad data or a refused name is skipped and
            // the rest are still saved.
            try {
                const std::string &text = marker_str(data, "image data");
                const std::string name = marker_image_name(doc_name, page_num, key, text);
                const std::string bytes = common::base64_decode(text);
                common::atomic_file::write(common::paths::join(run.folder, name), bytes);
                // Added only after the write succeeded, so the text is never pointed at a picture
                // that could not be saved.
                mapping.emplace_back(key, name);
                logger().info("이미지 저장 완료: " + name);
            } catch (const std::exception &e) {
                logger().warning("이미지 저장 실패 (" + key + "): " + docmill::ingest::error_text(e));
            }
        }
        if (!mapping.empty()) html_content = rewrite_marker_references(std::move(html_content), mapping);
    } catch (const std::exception &e) {
        logger().warning("이미지 처리 실패: " + docmill::ingest::error_text(e));
    }
    return html_content;
}

void save(const MarkerRun &run, const std::string &text, Value metadata, const Value &page_num, int64_t offset) {
    run.ports.save_document(text, metadata, run.original_file_path, page_num, run.total_pages, offset);
}

void block_page(const MarkerRun &run, const Value &page, const Value &page_num) {
    logger().info("🔲 [블록 모드] 페이지 " + common::py_str(page_num) + ": 표/이미지/차트 인식 결과 처리");
    // Each block document is the only document of its page-store call; the
    // offset keeps its row apart from the page's blocks stored before it.
    int64_t saved = 0;
    // Positions and offsets count separately. With two tables of which the first has no html, the
    // second gets the default caption "표 2" but offset 0, and the first described image then gets
    // offset 1.
    const Value tables = marker_get(page, "tables", Value::array());
    if (!tables.is_array()) throw common::TypeError("tables is not a list");
    for (size_t idx = 0; idx < tables.size(); ++idx) {
        const Value &t = tables[idx];
        const std::string html = marker_str(marker_get(t, "html", ""), "html");
        const Value caption = marker_get(t, "caption", "표 " + std::to_string(idx + 1));
        if (html.empty()) continue;
        logger().info("   📊 표 " + std::to_string(idx + 1) + ": " + std::to_string(characters(html)) + "자");
        save(run, html,
             Value::object(
                 {{"source", run.original_filename}, {"page", page_num}, {"type", "table"}, {"caption", caption}}),
             page_num, saved++);
    }
    // The images go on with the count the tables left, so no two documents of the page share an
    // offset. An image without a description is skipped.
    const Value images = marker_get(page, "images", Value::array());
    if (!images.is_array()) throw common::TypeError("images is not a list");
    for (size_t idx = 0; idx < images.size(); ++idx) {
        const Value &im = images[idx];
        const Value caption = marker_get(im, "caption", "이미지 " + std::to_string(idx + 1));
        const std::string description = marker_str(marker_get(im, "description", ""), "description");
        if (description.empty()) continue;
        logger().info("   🖼️ 이미지 " + std::to_string(idx + 1) + ": " +
                      std::to_string(characters(description)) + "자");
        save(run, description,
             Value::object(
                 {{"source", run.original_filename}, {"page", page_num}, {"type", "image"}, {"caption", caption}}),
             page_num, saved++);
    }
}

// Stores the page as a single document, hence offset 0. Null or an empty picture map skips the
// picture step, and the markdown is stored unchanged.
void text_page(const MarkerRun &run, const Value &page, const Value &page_num, const std::string &markdown) {
    logger().info("📄 페이지 " + common::py_str(page_num) + ": " + std::to_string(characters(markdown)) + "자");
    std::string html_content = markdown;
    const Value images_base64 = marker_get(page, "images_base64", nullptr);
    if (common::truthy(images_base64)) html_content = page_pictures(run, page_num, images_base64, html_content);
    save(run, html_content, Value::object({{"source", run.original_filename}, {"page", page_num}, {"type", "page"}}),
         page_num, 0);
}

Value marker_result(const char *status, const std::string &message, const std::string &file_path,
                    const std::string &owner) {
    return Value::object({{"status", status}, {"message", message}, {"file_path", file_path}, {"user_id", owner}});
}

}  // namespace

// Builds document, page, key tail and format into one name. For document "a", page 3, key
// "imgs/box_7.jpg" and data without the JPEG prefix, the key is cut to "box_7.jpg", then to
// "7.jpg", and the name is "a_page_3_7.jpg.png".
std::string marker_image_name(const std::string &doc_name, const Value &page_num, const std::string &key,
                              const std::string &data) {
    std::string page;
    if (page_num.is_number_integer()) {
        page = common::py_str(page_num);
    } else if (page_num.is_string() && !page_num.get_ref<const std::string &>().empty() &&
               page_num.get_ref<const std::string &>().find_first_not_of("0123456789") == std::string::npos) {
        page = page_num.get<std::string>();
    } else {
        throw common::ValueError("page number is not a whole number: " + common::py_str(page_num));
    }
    // The format is told from the start of the still encoded data, not from the extension in the
    // key.
    const std::string format = data.rfind("/9j/", 0) == 0 ? "jpeg" : "png";
    const std::string name = doc_name + "_page_" + page + "_" + after_last(after_last(key, '/'), '_') + "." + format;
    // Checked on the finished name, because the document name and the key both come from input and
    // could carry a path separator.
    if (!common::paths::is_single_component(name)) throw common::ValueError("image name not allowed: " + name);
    return name;
}

// Replaces the full key and the "imgs/" form, each in double and single quotes. Key "a.jpg"
// therefore also catches src="imgs/a.jpg". The closing quote is part of the pattern, so a longer
// name that merely begins with the key is not touched.
std::string rewrite_marker_references(std::string text,
                                      const std::vector<std::pair<std::string, std::string>> &mapping) {
    for (const auto &[key, file] : mapping) {
        const std::string base = after_last(key, '/');
        text = common::text::replace_all(text, "src=\"" + key + "\"", "src=\"" + file + "\"");
        text = common::text::replace_all(text, "src='" + key + "'", "src='" + file + "'");
        text = common::text::replace_all(text, "src=\"imgs/" + base + "\"", "src=\"" + file + "\"");
        text = common::text::replace_all(text, "src='imgs/" + base + "'", "src='" + file + "'");
    }
    return text;
}

Value ocr_marker_route(const Value &marker, const std::string &file_path, const Value &user_id,
                       const std::string &owner, const Value &settings, const OcrMarkerPorts &ports) {
    // Stands outside the try, so a marker that cannot be read throws to the caller and does not
    // become an error map.
    const MarkerFiles files = read_marker(marker, file_path);
    auto &log = logger();
    log.info("🟠 PaddleOCR 마커 감지 - PaddleOCR 처리 시작");
    log.info("   원본 파일: " + files.original_filename);
    log.info("   변환된 PDF: " + files.converted_pdf_path);

    const std::string original_file_path =
        common::paths::join(common::paths::dirname(file_path), files.original_filename);
    // The pictures go beside the user's document, and only a plain file name
    // may name their folder.
    const std::string folder = common::paths::is_single_component(files.original_filename)
                                   ? docmill::ingest::extraction_folder(original_file_path)
                                   : std::string();
    // The snapshot has to be taken before the processor runs and pages write pictures, since the
    // undo removes what was written after it. Without a folder it stays null, which undo_page_run
    // accepts.
    std::unique_ptr<docmill::ingest::FolderSnapshot> before;
    if (!folder.empty()) before = std::make_unique<docmill::ingest::FolderSnapshot>(folder);
    auto undo = [&] { undo_page_run(before.get()); };

    try {
        Value config = Value::object();
        config["api_url"] = MARKER_OCR_API_URL;
        // The settings' value wins even when empty; neither is turned into a number.
        if (auto it = settings.find("RAG_PADDLEOCR_TIMEOUT"); it != settings.end())
            config["timeout"] = *it;
        else
            config["timeout"] = common::env::get("RAG_PADDLEOCR_TIMEOUT").value_or("300");
        const Value result = ports.run_processor(config, files.converted_pdf_path);

        // This path returns before any page is stored; it passes on the processor's message, or
        // "Unknown error" when there is none.
        if (marker_get(result, "status", nullptr) != "success") {
            const Value message = marker_get(result, "message", "Unknown error");
            const std::string error_msg = common::py_str(message);
            log.error("❌ PaddleOCR 처리 실패: " + error_msg);
            undo();
            cleanup_converted_pdf(files.converted_pdf_path, files.original_filename, CleanupPlace::OCR_FAILURE,
                                  ports.remove_key);
            return marker_result("error", "PaddleOCR 처리 실패: " + error_msg, file_path, owner);
        }

        const Value pages = marker_get(result, "pages", Value::array());
        if (!pages.is_array()) throw common::TypeError("pages is not a list");
        MarkerRun run{files.original_filename, original_file_path, folder, settings, ports};
        run.total_pages = static_cast<int64_t>(pages.size());
        log.info("✅ PaddleOCR 처리 성공: " + std::to_string(run.total_pages) + " 페이지");
        const Value api_images = marker_get(result, "images", Value::object());
        log.info("🔍 전역 이미지 수: " + std::to_string(api_images.is_structured() ? api_images.size() : 0));
        const bool block_mode = common::truthy(marker_get(settings, "RAG_BLOCK_MODE", false));
        for (const Value &page : pages) {
            // A copy, because the pages belong to a const result and the next line may add
            // pictures to this one.
            Value own = page;
            // A page without pictures of its own gets the pictures of the whole answer; in text
            // mode these are then saved under that page's number.
            if (!common::truthy(marker_get(own, "images_base64", nullptr))) own["images_base64"] = api_images;
            const Value page_num = marker_get(own, "page_num", 1);
            const Value content = marker_get(own, "content", "");
            // Markdown falls back to content and content to empty text. Only text mode requires
            // the outcome to be text; block mode does not use it.
            const Value markdown = marker_get(own, "markdown", content);
            if (block_mode)
                block_page(run, own, page_num);
            else
                text_page(run, own, page_num, marker_str(markdown, "markdown"));
        }
        // Comes after the loop, so an exception on any page skips the commit and the document is
        // not stored in part.
        if (ports.commit) ports.commit();
        log.info("✅ PaddleOCR 문서 처리 완료: " + files.original_filename);
        // The converted PDF is cleaned up only once the commit has gone through.
        cleanup_converted_pdf(files.converted_pdf_path, files.original_filename, CleanupPlace::OCR_SUCCESS,
                              ports.remove_key);
        Value ok = marker_result("success", "PaddleOCR 처리 완료: " + files.original_filename, file_path, owner);
        ok["total_pages"] = run.total_pages;
        return ok;
    } catch (const std::exception &e) {
        const std::string text = docmill::ingest::error_text(e);
        log.error("❌ PaddleOCR 처리 중 오류: " + text);
        log.error(docmill::ingest::traceback_text(e));
        // No part of the document stays searchable after an error result.
        undo();
        // Unlike the two cleanups above, this one is given no remove_key.
        cleanup_converted_pdf(files.converted_pdf_path, files.original_filename, CleanupPlace::OCR_ERROR, {});
        return marker_result("error", "PaddleOCR 처리 중 오류 발생: " + text, file_path, owner);
    }
}

}  // namespace docmill::ocr
