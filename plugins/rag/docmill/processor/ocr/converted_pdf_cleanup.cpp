/*
 * Deletes a converted PDF and then the Redis key that belongs to it, with the log texts and key
 * form looked up by the place that asks. The order matters: the source's extension is tested
 * first, the file is removed next, and the key goes only after the file is gone. A failure in
 * either removal is logged instead of passed on.
 */
#include "plugins/rag/docmill/processor/ocr/converted_pdf_cleanup.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/redis/client.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::ocr {

namespace {

struct PlaceTexts {
    bool warning;            // level of the deletion line
    const char *deleting;    // deletion line, the PDF path appended
    // When set, the key is this prefix followed by the PDF's base name or its full path, as
    // key_by_basename chooses.
    const char *key_prefix;  // null: no Redis step
    bool key_by_basename;
    const char *key_removed;
    const char *key_failed;
};

PlaceTexts texts_of(CleanupPlace place) {
    switch (place) {
        case CleanupPlace::VISION_SUCCESS:
            return {false,
                    "🗑️ [마커] Intelligence 모드 PDF 변환 파일 삭제: ",
                    "temp_pdf_processing:",
                    true,
                    "🗑️ [마커] Redis 임시 PDF 키 제거됨: ",
                    "[마커] Redis 임시 PDF 키 제거 실패: "};
        case CleanupPlace::VISION_FAILURE:
            return {true,
                    "🗑️ [마커] Durivov 실패로 인한 PDF 변환 파일 정리: ",
                    "temp_pdf_processing:",
                    true,
                    "🗑️ [마커] Redis 임시 PDF 키 제거됨: ",
                    "[마커] Redis 임시 PDF 키 제거 실패: "};
        case CleanupPlace::OCR_SUCCESS:
            return {true,
                    "🗑️ [마커] PaddleOCR 처리 완료 후 PDF 변환 파일 정리: ",
                    "paddleocr_processing:",
                    false,
                    "🗑️ [마커] Redis PaddleOCR 마커 제거됨: ",
                    "[마커] Redis PaddleOCR 마커 제거 실패: "};
        case CleanupPlace::OCR_FAILURE:
            return {true,
                    "🗑️ [마커] PaddleOCR 실패로 인한 PDF 변환 파일 정리: ",
                    "paddleocr_processing:",
                    false,
                    "🗑️ [마커] Redis PaddleOCR 마커 제거됨: ",
                    "[마커] Redis PaddleOCR 마커 제거 실패: "};
        case CleanupPlace::OCR_ERROR:
            break;
    }
    // Reached for OCR_ERROR: the null prefix ends the clean-up once the file is removed, so the
    // two key texts are never used.
    return {true, "🗑️ [마커] PaddleOCR 오류로 인한 PDF 변환 파일 정리: ", nullptr, false, "", ""};
}

// os.remove's error text: "[Errno N] message: 'path'".
[[noreturn]] void raise_remove_error(int err, const std::string &path) {
    throw common::OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'");
}

}  // namespace

bool removable_source(const std::string &original_filename) {
    static const char *const exts[] = {".docx", ".doc", ".pptx", ".ppt", ".xlsx", ".xls", ".hwp", ".hwpx"};
    // Only the last extension counts, in any case: "Plan.DOCX" qualifies, "plan.docx.pdf" does
    // not.
    const std::string ext = common::text::lower(common::paths::splitext(original_filename).second);
    return std::any_of(std::begin(exts), std::end(exts), [&](const char *e) { return ext == e; });
}

void delete_redis_key(const std::string &key) {
    // A clean-up must not hold its route up: the key expires by itself anyway.
    common::redis::Endpoint ep = common::redis::default_endpoint();
    // The minimum only ever shortens: a configured time-out below the cap stays as it is, a longer
    // one drops to 2 seconds for connecting or 3 for the command.
    ep.connect_timeout = std::min(ep.connect_timeout, std::chrono::milliseconds(2000));
    ep.command_timeout = std::min(ep.command_timeout, std::chrono::milliseconds(3000));
    common::redis::Client client(ep);
    // Redis answers DEL of an absent key with 0, not an error, so a key that has already expired
    // does no harm here.
    client.command({"DEL", key});
}

void cleanup_converted_pdf(const std::string &converted_pdf_path, const std::string &original_filename,
                           CleanupPlace place, const KeyRemover &remove_key) {
    // With no path or no file there is nothing to do, and the Redis key is left alone as well.
    if (converted_pdf_path.empty() || !common::paths::exists(converted_pdf_path)) return;
    const PlaceTexts t = texts_of(place);
    auto &log = logger();
    try {
        // The error path applies the extension test too, so a user's own PDF
        // handed to the route is never removed on any exit.
        if (!removable_source(original_filename)) return;
        // Written before the removal, so the line records an attempt; a failed one is followed by
        // the warning below.
        const std::string line = t.deleting + converted_pdf_path;
        t.warning ? log.warning(line) : log.info(line);
        if (::unlink(converted_pdf_path.c_str()) != 0) raise_remove_error(errno, converted_pdf_path);
    } catch (const std::exception &e) {
        log.warning(std::string("⚠️ [마커] PDF 변환 파일 정리 중 오류: ") + e.what());
        // The file may still be there, so its key is kept too.
        return;
    }
    if (!t.key_prefix) return;
    // For /tmp/a.pdf the vision places give "temp_pdf_processing:a.pdf" and the OCR places
    // "paddleocr_processing:/tmp/a.pdf". This must match the key as it was set, or the deletion
    // finds nothing.
    const std::string key =
        t.key_prefix + (t.key_by_basename ? common::paths::basename(converted_pdf_path) : converted_pdf_path);
    try {
        // An empty std::function tests false, which selects the default deletion.
        remove_key ? remove_key(key) : delete_redis_key(key);
        log.info(t.key_removed + key);
    } catch (const std::exception &e) {
        // The PDF is already gone here, so a failed key removal is only noted at info level and
        // the clean-up ends normally.
        log.info(t.key_failed + std::string(e.what()));
    }
}

}  // namespace docmill::ocr
