/*
 * Takes a hand-off marker through the vision page run and turns the outcome into a result value.
 * The marker is read first, then the pages are run, completion is reported, communities are
 * detected and the converted PDF is cleaned up. An exception from any of the steps after the
 * marker is read leads to the error branch, which calls undo where one is set and cleans up the
 * PDF as well.
 */
#include "plugins/rag/docmill/processor/ocr/vision_marker.hpp"

#include <cstdio>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "plugins/rag/docmill/processor/ingest/run.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::ocr {

namespace {

// The returned reference points into v, so it is valid only while the marker lives; read_marker
// copies it into its own strings.
const std::string &marker_text(const Value &v, const char *key) {
    if (!v.is_string()) throw common::TypeError(std::string(key) + " must be str, not " + common::py_type_name(v));
    return v.get_ref<const std::string &>();
}

}  // namespace

MarkerFiles read_marker(const Value &marker, const std::string &file_path) {
    MarkerFiles f;
    auto name = marker.find("original_filename");
    // Only an absent name falls back to the document's base name; one that is present but not a
    // string throws.
    f.original_filename =
        name == marker.end() ? common::paths::basename(file_path) : marker_text(*name, "original_filename");
    // Not the parameter of the same name: the marker's "file_path" is the converted PDF, while the
    // parameter is the source document.
    auto pdf = marker.find("file_path");
    if (pdf == marker.end()) throw common::KeyError("'file_path'");
    f.converted_pdf_path = marker_text(*pdf, "file_path");
    return f;
}

Value vision_marker_route(const Value &marker, const std::string &file_path, const Value &user_id,
                          const std::string &owner, const Value &settings, const VisionPorts &ports,
                          const KeyRemover &remove_key) {
    // Read ahead of the try because both branches need these paths for their clean-up.
    const MarkerFiles files = read_marker(marker, file_path);
    auto &log = logger();
    log.info("🔵 Durivov vLLM 마커 감지 - Durivov 처리 시작");
    log.info("   원본 파일: " + files.original_filename);
    log.info("   변환된 PDF: " + files.converted_pdf_path);
    try {
        const VisionPages pages = run_vision_pages(files.converted_pdf_path, settings, ports, true);
        log.info("✅ [마커] Durivov 처리 완료: " + std::to_string(pages.documents) +
                 "개 청크 생성, DB 저장: " + std::to_string(pages.total_chunks) + "개 청크");
        // Still inside the try: a failure here or in the community step discards the run through
        // undo, although the pages have already been processed.
        ports.completed(files.original_filename, "Durivov 처리 완료");
        detect_owner_communities(user_id, ports);
        cleanup_converted_pdf(files.converted_pdf_path, files.original_filename, CleanupPlace::VISION_SUCCESS,
                              remove_key);
        return vision_success(file_path, Value(owner), pages);
    } catch (const std::exception &e) {
        const std::string text = docmill::ingest::error_text(e);
        log.error("❌ [마커] Durivov 처리 실패: " + text);
        // The log gets only the short message; the full trace goes to stderr.
        const std::string trace = docmill::ingest::traceback_text(e);
        std::fputs((trace + "\n").c_str(), stderr);
        // No part of the document stays searchable after an error result.
        if (ports.undo) ports.undo();
        cleanup_converted_pdf(files.converted_pdf_path, files.original_filename, CleanupPlace::VISION_FAILURE,
                              remove_key);
        // file_path here is the source document, not the converted PDF that has just been cleaned
        // up.
        return Value::object({{"status", "error"},
                              {"message", "Durivov 처리 실패: " + text},
                              {"file_path", file_path},
                              {"user_id", owner}});
    }
}

}  // namespace docmill::ocr
