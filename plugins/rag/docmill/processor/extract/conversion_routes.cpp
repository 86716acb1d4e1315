/*
 * Turns a document into a PDF through the host's converter, then either reads that PDF on the spot
 * or returns a marker naming it for another processor. The forced route and the HWP fallback read
 * it themselves: up to three attempts, and the PDF is deleted afterwards. The two hand-offs, taken
 * only in the modes "intelligence" and "ocr", convert once, keep the PDF and store a Redis record
 * under its path. A route that yields nothing returns nullopt, which lets the caller go on another
 * way. For HWP, the hand-off comes before the chain that holds the fallback.
 */
#include "plugins/rag/docmill/processor/extract/conversion_routes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/redis/client.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/processor/extract/hwp_chain.hpp"
#include "plugins/rag/docmill/processor/extract/routes.hpp"
#include "plugins/rag/docmill/processor/office_converter.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::extract {

namespace {

using common::Value;

// Entries are compared as exact strings, so an extension has to arrive in lower case with its dot:
// ".py" is found, ".PY" and "py" are not. A hit makes the forced route return before any converter
// is asked for.
const std::vector<std::string> SKIP_PDF_CONVERSION_EXTENSIONS = {
    ".txt", ".md",    ".text", ".markdown", ".mdx",   ".rst", ".adoc", ".org",  ".py",  ".js",    ".jsx",
    ".ts",  ".tsx",   ".java", ".cpp",      ".c",     ".h",   ".cs",   ".php",  ".rb",  ".swift", ".go",
    ".rs",  ".scala", ".kt",   ".m",        ".proto", ".tex", ".html", ".htm",  ".sol", ".cob",   ".cbl",
    ".lua", ".pl",    ".pm",   ".hs",       ".ex",    ".exs", ".ps1",  ".psm1", ".sql"};

const std::vector<std::string> OFFICE_FORMATS = {".doc", ".docx", ".ppt", ".pptx", ".xls", ".xlsx"};

bool listed(const std::vector<std::string> &list, const std::string &ext) {
    return std::find(list.begin(), list.end(), ext) != list.end();
}

bool exists(const std::string &path) { return common::paths::exists(path); }

// Throws OSError when stat fails, for instance when the file vanished after an exists check. The
// callers here run it inside their own try blocks, so this ends as a logged failure of the
// attempt.
int64_t size_of(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw common::OSError(common::errno_message(errno, path));
    return static_cast<int64_t>(st.st_size);
}

void remove_file(const std::string &path) {
    std::error_code ec;
    // With nothing at the path, remove returns false and leaves the error code clear, so a file
    // already gone counts as removed. Only a false result together with an error code throws.
    if (!std::filesystem::remove(path, ec) && ec) throw common::OSError(common::errno_message(ec.value(), path));
}

// The output check: a true flag, a path, a file there, more than 0 bytes.
bool usable(const ConversionAnswer &a) {
    // The order of the tests matters: the optional is dereferenced only once it is known to hold a
    // path, and size_of, which throws for a missing file, runs only after exists.
    return a.success && a.pdf_path && !a.pdf_path->empty() && exists(*a.pdf_path) && size_of(*a.pdf_path) > 0;
}

// get_libreoffice_manager() again for each step, as the routes rely on the
// processor keeping one converter.
std::shared_ptr<ConverterHandle> manager(ConversionHost &conv, const char *method) {
    auto m = conv.libreoffice_manager(false);
    // A null manager becomes an exception that carries the method's name. In attempt_loop it is
    // caught like a failed conversion, so it uses up one attempt and leads to the longer wait.
    if (!m) throw common::GeneralError(std::string("'NoneType' object has no attribute '") + method + "'");
    return m;
}

// Empties what a route leaves of our own conversion folders: a PDF the output
// check refused is of no use to anyone and must not collect in the temp folder.
void discard_conversion(const std::optional<std::string> &pdf_path) {
    if (!pdf_path) return;
    const std::string folder = conversion_folder_of(*pdf_path);
    // Without a folder for this path there is nothing to discard, and remove_all must not be given
    // an empty name.
    if (folder.empty()) return;
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing. That matters because this also
    // runs in the destructor of Discard, where an escaping exception would end the process.
    std::filesystem::remove_all(folder, ec);
}

// The messages of one conversion-attempt loop: the forced conversion speaks
// Korean, the HWP fallback English.
struct AttemptTexts {
    const char *attempt;        // + n/3 - timeout: Ns
    const char *cleanup;        // before a retry
    int pause;                  // after the clean-up
    int first_delay;            // after an attempt that raised
    const char *failed_prefix;  // + n + failed_suffix
    const char *failed_suffix;
    const char *size;  // + bytes + " bytes"
    const char *empty_removed;
    const char *check_error;   // + message
    const char *error_prefix;  // + n + error_infix + message
    const char *error_infix;
    const char *wait_prefix;  // + delay + wait_suffix
    const char *wait_suffix;
    const char *pages_prefix;  // + count + pages_suffix
    const char *pages_suffix;
    const char *text_ok;  // + length + ")"
    const char *too_short;
    const char *read_error;     // + message
    const char *removed;        // + path
    const char *remove_failed;  // + message
    bool count_success;         // pdf_conversion_success in hwp_stats
};

// Filled by position, so the entries must keep the field order of AttemptTexts. If all three
// attempts throw, the loop sleeps 3 s and 2 s before the second and 6 s and 2 s before the third,
// 13 s in all.
const AttemptTexts FORCED_TEXTS = {"PDF 변환 시도 ",
                                   "PDF 변환 재시도 전 LibreOffice 프로세스 정리...",
                                   2,
                                   3,
                                   "PDF 변환 시도 ",
                                   " 실패",
                                   "생성된 PDF 크기: ",
                                   "빈 PDF 파일 삭제됨",
                                   "PDF 파일 확인 오류: ",
                                   "PDF 변환 시도 ",
                                   " 중 오류: ",
                                   "",
                                   "초 후 재시도...",
                                   "PDF 변환 성공 - ",
                                   "개 페이지 문서 추출됨",
                                   "PDF 변환 성공 - 텍스트 추출됨 (길이: ",
                                   "PDF 변환은 성공했지만 추출된 텍스트가 너무 짧습니다.",
                                   "PDF 텍스트 추출 오류: ",
                                   "임시 PDF 파일 삭제됨: ",
                                   "임시 PDF 파일 삭제 실패: ",
                                   false};

// Same field order as above. Three throwing attempts sleep 5 + 3 s and then 10 + 3 s, 21 s in all.
// The closing true makes read_converted count a success when the host is also an HwpHost.
const AttemptTexts HWP_TEXTS = {"PDF conversion attempt ",
                                "Cleaning up LibreOffice processes before retry...",
                                3,
                                5,
                                "PDF conversion attempt ",
                                " failed or produced invalid output",
                                "Generated PDF size: ",
                                "Removed empty PDF file",
                                "Error checking PDF file: ",
                                "Error during PDF conversion attempt ",
                                ": ",
                                "Waiting ",
                                " seconds before retry...",
                                "Successfully extracted ",
                                " page documents from converted PDF",
                                "Successfully extracted text from PDF conversion (length: ",
                                "PDF conversion succeeded but extracted text is too short",
                                "PDF text extraction error: ",
                                "Temporary PDF file removed: ",
                                "Warning: Failed to remove temporary PDF: ",
                                true};

// Reads the converted PDF; nullopt when it gave nothing usable.
RouteOutcome read_converted(const std::string &pdf_path, Host &host, const AttemptTexts &t) {
    // Page documents are tried first and plain text only when there are none. A std::exception
    // from the settings or from either reader is logged and ends as nullopt, so the caller still
    // gets to remove the PDF.
    try {
        Value settings = host.rag_settings();
        // Settings that are not an object use end() as the lookup result, which then takes the
        // same path as a missing key: the backend "pymupdf". A value that is not a string is
        // turned into text by py_str.
        auto it = settings.is_object() ? settings.find("pdf_backend") : settings.end();
        std::string backend = it == settings.end() ? "pymupdf"
                              : it->is_string()    ? it->get<std::string>()
                                                   : common::py_str(*it);
        host.info("Using PDF backend: " + backend);
        PdfPages pages = host.extract_pdf_documents(pdf_path, backend, false);
        if (pages.count > 0) {
            host.info(t.pages_prefix + std::to_string(pages.count) + t.pages_suffix);
            if (t.count_success)
                if (auto *hwp = dynamic_cast<HwpHost *>(&host)) hwp->count("pdf_conversion_success");
            return ExtractResult{PageDocumentsResult{.page_documents = pages.value}};
        }
        HostText text = host.extract_pdf_text(pdf_path, backend);
        // A reader answer that is present but not text is raised here only to reach the catch
        // below, where it becomes a log line and nullopt.
        if (!text.text && text.other) throw common::TypeError("the PDF reader's text is not a str");
        // The stripped text has to be longer than 10 code points, not bytes: 11 Hangul syllables
        // pass, while 10 letters amid blanks do not. What is returned, and the length in the log,
        // is the text before stripping.
        if (text.text && !text.text->empty() && common::text::cp_len(common::text::strip(*text.text)) > 10) {
            host.info(t.text_ok + std::to_string(common::text::cp_len(*text.text)) + ")");
            if (t.count_success)
                if (auto *hwp = dynamic_cast<HwpHost *>(&host)) hwp->count("pdf_conversion_success");
            return ExtractResult{TextResult{std::move(*text.text)}};
        }
        host.info(t.too_short);
    } catch (const std::exception &e) {
        host.info(t.read_error + std::string(e.what()));
    }
    return std::nullopt;
}

// Cleans up after a usable PDF has been read, whether or not it gave content. A failed deletion is
// only logged, so it cannot cost the caller the result already in hand.
void remove_temporary(const std::string &pdf_path, Host &host, const AttemptTexts &t) {
    try {
        if (exists(pdf_path)) {
            remove_file(pdf_path);
            host.info(t.removed + pdf_path);
        }
    } catch (const std::exception &e) {
        host.info(t.remove_failed + std::string(e.what()));
    }
    // Stands outside the try, so the folder is released also when the file was already gone or
    // could not be deleted.
    release_conversion_folder(pdf_path);
}

// The attempt loop shared by the forced conversion and the HWP fallback.
// `all_failed` tells whether every attempt failed (as opposed to a usable
// conversion that gave no content).
RouteOutcome attempt_loop(const std::string &path, const Context &ctx, Host &host, ConversionHost &conv,
                          const AttemptTexts &t, bool &all_failed) {
    const int max_retries = 3;
    // Grows only after an attempt that threw. An attempt that merely gave no usable PDF goes
    // straight on to the next one, with just the clean-up and its pause in between.
    int retry_delay = t.first_delay;
    // Cleared only when a conversion passes the output check, so leaving the loop early by the
    // break below still reports failure.
    all_failed = true;
    // Paths of PDFs that were not accepted. Discard empties their folders on each way out of this
    // function, including the return of a later success and an Interrupt, which the catch for
    // std::exception does not stop.
    std::vector<std::string> refused;
    struct Discard {
        std::vector<std::string> &paths;
        ~Discard() {
            for (const auto &p : paths) discard_conversion(p);
        }
    } discard{refused};
    for (int attempt = 0; attempt < max_retries; ++attempt) {
        // A process past its exit clean-up converts nothing: no retry, no wait.
        if (attempt > 0 && office_conversions_ended()) break;
        const std::string n = std::to_string(attempt + 1);
        try {
            const int64_t timeout = conversion_timeout(ctx.file_size);
            host.info(t.attempt + n + "/" + std::to_string(max_retries) + " - timeout: " + std::to_string(timeout) +
                      "s");
            // The clean-up and pause come before the converter is used again, and never before the
            // first attempt. They stand inside the try, so a failing clean-up costs this attempt
            // as well.
            if (attempt > 0) {
                host.info(t.cleanup);
                manager(conv, "_kill_existing_processes")->kill_existing_processes();
                conv.sleep_seconds(t.pause);
            }
            ConversionAnswer answer = manager(conv, "convert_to_pdf")->convert_to_pdf(path, timeout);
            // Listed before the check because usable itself can throw; the path would otherwise be
            // lost to the clean-up. On success pop_back takes off exactly this entry, as a usable
            // answer always has a path.
            if (answer.pdf_path) refused.push_back(*answer.pdf_path);
            if (usable(answer)) {
                refused.pop_back();
                all_failed = false;
                RouteOutcome result = read_converted(*answer.pdf_path, host, t);
                remove_temporary(*answer.pdf_path, host, t);
                // Returns even when the result is nullopt: retries are for failed conversions, and
                // a PDF that converted but held no content is not converted again.
                return result;
            }
            host.info(t.failed_prefix + n + t.failed_suffix);
            // Reached with a file only when the success flag was false or the file is empty. A
            // file with bytes is just measured here and left to Discard; an empty one is deleted
            // at once.
            if (answer.pdf_path && !answer.pdf_path->empty() && exists(*answer.pdf_path)) {
                try {
                    const int64_t size = size_of(*answer.pdf_path);
                    host.info(t.size + std::to_string(size) + " bytes");
                    if (size == 0) {
                        remove_file(*answer.pdf_path);
                        host.info(t.empty_removed);
                        release_conversion_folder(*answer.pdf_path);
                    }
                } catch (const std::exception &e) {
                    host.info(t.check_error + std::string(e.what()));
                }
            }
        } catch (const std::exception &e) {
            host.info(t.error_prefix + n + t.error_infix + e.what());
            // The last attempt does not wait, since nothing follows it. With a first delay of 3
            // the waits are 3 and 6 seconds, with 5 they are 5 and 10.
            if (attempt < max_retries - 1) {
                host.info(t.wait_prefix + std::to_string(retry_delay) + t.wait_suffix);
                conv.sleep_seconds(retry_delay);
                retry_delay *= 2;
            }
        }
    }
    return std::nullopt;
}

Value mode_of(const Context &ctx, Host &host) { return rag_mode_for_file(ctx, host); }

// The hand-off procedure common to HWP and office documents.
struct HandoffTexts {
    std::string no_converter;  // warning
    const char *success;       // + pdf path
    const char *written;       // + key
    const char *write_failed;  // + error
    std::string failed;        // warning
    std::string error_prefix;  // + error + error_suffix
    const char *error_suffix;
};

// Stores the record for 600 seconds. A failure to build or store it is a warning only, and
// hand_off returns its marker all the same.
void write_record(const std::string &key, const Context &ctx, const std::string &mode, Host &host, ConversionHost &conv,
                  const HandoffTexts &t) {
    try {
        std::string record = handoff_record(common::paths::basename(ctx.file_path), ctx.file_path, mode, conv.now());
        conv.redis_setex(key, 600, record);
        host.info(t.written + key);
    } catch (const std::exception &e) {
        host.warning(t.write_failed + std::string(e.what()));
    }
}

// Makes a single attempt, unlike attempt_loop, and expects mode to be "intelligence" or "ocr", as
// any other text would be treated as "ocr". On success the PDF stays on disk, because the marker
// refers to it by path; on failure its folder is discarded and nullopt returned.
RouteOutcome hand_off(const Context &ctx, Host &host, ConversionHost &conv, const std::string &mode,
                      const HandoffTexts &t) {
    const bool vision = mode == "intelligence";
    // Fetched outside the try, so an exception from the host here reaches the caller, while a null
    // converter is a warning and nullopt.
    auto converter = conv.libreoffice_manager(true);
    if (!converter) {
        host.warning(t.no_converter);
        return std::nullopt;
    }
    // Declared before the try so that the catch can still discard a PDF that was produced before
    // something threw.
    ConversionAnswer answer;
    try {
        const int64_t timeout = conversion_timeout(ctx.file_size);
        answer = converter->convert_to_pdf(ctx.file_path, timeout);
        if (!usable(answer)) {
            host.warning(t.failed);
            discard_conversion(answer.pdf_path);
            return std::nullopt;
        }
        const std::string &pdf = *answer.pdf_path;
        host.info(t.success + pdf);
        const std::string original = common::paths::basename(ctx.file_path);
        // The key is a prefix chosen by mode plus the full PDF path, so a reader that knows the
        // path can find the record: in ocr mode /tmp/x/a.pdf gives
        // "paddleocr_processing:/tmp/x/a.pdf".
        write_record((vision ? "durivov_processing:" : "paddleocr_processing:") + pdf, ctx, mode, host, conv, t);
        return ExtractResult{handoff_marker(
            vision ? HandoffMarker::Processor::DURIVOV : HandoffMarker::Processor::PADDLEOCR, pdf, original)};
    } catch (const std::exception &e) {
        host.error(t.error_prefix + e.what() + t.error_suffix);
        discard_conversion(answer.pdf_path);
        return std::nullopt;
    }
}

// A mode that is not a string becomes empty text, which matches neither hand-off mode, so both
// hand-offs decline it.
std::string mode_text(const Value &mode) { return mode.is_string() ? mode.get<std::string>() : std::string(); }

}  // namespace

void ConversionHost::sleep_seconds(int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

double ConversionHost::now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Opens a client for this one command. The timeouts are capped at 2 s to connect and 3 s per
// command, and min keeps shorter configured ones. Both callers in this code catch std::exception,
// so a failing write does not stop the conversion.
void ConversionHost::redis_setex(const std::string &key, int seconds, const std::string &value) {
    common::redis::Endpoint ep = common::redis::default_endpoint();
    ep.connect_timeout = std::min(ep.connect_timeout, std::chrono::milliseconds(2000));
    ep.command_timeout = std::min(ep.command_timeout, std::chrono::milliseconds(3000));
    common::redis::Client client(ep);
    client.command({"SETEX", key, std::to_string(seconds), value});
}

void ConversionHost::debug(const std::string &message) { logger().debug(message); }

// Allows 15 seconds per MiB, cut to whole seconds, and at least 120. The floor holds up to 8 MiB;
// 9.5 MiB gives 142.5, cut to 142, and 20 MiB gives 300.
int64_t conversion_timeout(int64_t file_size) {
    const auto t = static_cast<int64_t>(std::trunc(static_cast<double>(file_size) / 1048576.0 * 15.0));
    return std::max<int64_t>(120, t);
}

std::string handoff_record(const std::string &original_filename, const std::string &source_file,
                           const std::string &rag_mode, double timestamp) {
    Value record = Value::object();
    record["original_filename"] = original_filename;
    record["source_file"] = source_file;
    record["rag_mode"] = rag_mode;
    record["timestamp"] = timestamp;
    return common::dumps(record);
}

// Converts ctx.normalized_path, whereas the HWP fallback converts ctx.file_path. Any nullopt, from
// a skipped extension or from the loop, leaves the document to its ordinary extraction.
RouteOutcome forced_pdf_conversion_route(const Context &ctx, Host &host, ConversionHost &conv) {
    if (listed(SKIP_PDF_CONVERSION_EXTENSIONS, ctx.ext)) {
        host.info("force_pdf_conversion이 활성화되었지만 " + ctx.ext + " 파일은 PDF 변환에서 제외됩니다.");
        return std::nullopt;
    }
    host.info("FORCE_PDF_CONVERSION 설정이 활성화됨 - " + ctx.ext + " 파일을 PDF로 변환을 시도합니다.");
    bool all_failed = true;
    if (auto r = attempt_loop(ctx.normalized_path, ctx, host, conv, FORCED_TEXTS, all_failed)) return r;
    host.info("모든 PDF 변환 시도 실패 - 원본 방식으로 처리를 계속합니다.");
    return std::nullopt;
}

RouteOutcome hwp_pdf_fallback(const Context &ctx, Host &host, ConversionHost &conv) {
    bool all_failed = true;
    if (auto r = attempt_loop(ctx.file_path, ctx, host, conv, HWP_TEXTS, all_failed)) return r;
    // Held back when a conversion worked but gave no content, as read_converted has already logged
    // the reason in that case.
    if (all_failed) host.info("All 3 PDF conversion attempts failed");
    return std::nullopt;
}

// Declines silently in any other mode, before a converter is asked for. A nullopt after that point
// means the conversion failed, and the hwp route goes on to hwp_chain either way.
RouteOutcome hwp_handoff(const Context &ctx, Host &host, ConversionHost &conv) {
    const std::string mode = mode_text(mode_of(ctx, host));
    if (mode != "intelligence" && mode != "ocr") return std::nullopt;
    const bool vision = mode == "intelligence";
    HandoffTexts t{
        vision ? "LibreOfficeManager 초기화 실패 - intelligence 모드에서 HWP를 Durivov로 처리할 수 없음"
               : "LibreOfficeManager 초기화 실패 - OCR 모드에서 HWP를 PaddleOCR로 처리할 수 없음",
        vision ? "🔵 HWP→PDF 변환 성공, Durivov 마커 반환: " : "🟠 HWP→PDF 변환 성공, PaddleOCR 마커 반환: ",
        vision ? "Durivov 마커 설정 완료: " : "PaddleOCR 마커 설정 완료: ",
        vision ? "Durivov 마커 설정 실패: " : "PaddleOCR 마커 설정 실패: ",
        "HWP→PDF 변환 실패, 일반 텍스트 추출로 폴백",
        "HWP→PDF 변환 중 오류: ",
        ", 일반 텍스트 추출로 폴백"};
    host.info(std::string(vision ? "🔵 [Intelligence 모드] HWP/HWPX 파일을 PDF로 변환 후 Durivov 처리: "
                                 : "🟠 [OCR 모드] HWP/HWPX 파일을 PDF로 변환 후 PaddleOCR 처리: ") +
              ctx.file_path);
    return hand_off(ctx, host, conv, mode, t);
}

// Tests the extension before the mode, so the mode is not looked up for files outside
// OFFICE_FORMATS.
RouteOutcome office_handoff_route(const Context &ctx, Host &host, ConversionHost &conv) {
    if (!listed(OFFICE_FORMATS, ctx.ext)) return std::nullopt;
    const std::string mode = mode_text(mode_of(ctx, host));
    if (mode != "intelligence" && mode != "ocr") return std::nullopt;
    const bool vision = mode == "intelligence";
    HandoffTexts t{
        vision
            ? "LibreOfficeManager 초기화 실패 - intelligence 모드에서 " + ctx.ext + " 파일을 Durivov로 처리할 수 없음"
            : "LibreOfficeManager 초기화 실패 - OCR 모드에서 " + ctx.ext + " 파일을 PaddleOCR로 처리할 수 없음",
        vision ? "🔵 오피스문서→PDF 변환 성공, Durivov 마커 반환: "
               : "🟠 오피스문서→PDF 변환 성공, PaddleOCR 마커 반환: ",
        vision ? "Durivov 마커 설정 완료: " : "PaddleOCR 마커 설정 완료: ",
        vision ? "Durivov 마커 설정 실패: " : "PaddleOCR 마커 설정 실패: ",
        "오피스문서→PDF 변환 실패 (" + ctx.ext + "), 일반 텍스트 추출로 폴백",
        "오피스문서→PDF 변환 중 오류: ",
        ", 일반 텍스트 추출로 폴백"};
    host.info(std::string(vision ? "🔵 [Intelligence 모드] 오피스 문서를 PDF로 변환 후 Durivov 처리: "
                                 : "🟠 [OCR 모드] 오피스 문서를 PDF로 변환 후 PaddleOCR 처리: ") +
              ctx.file_path + " (" + ctx.ext + ")");
    // In intelligence mode two keys are written before the conversion starts, so they are already
    // in place while it runs. For report.docx they end in "report.pdf" and ".~lock.report.pdf#",
    // and each lasts 300 seconds. If a write throws, the remaining key is skipped and the
    // conversion still goes ahead.
    if (vision) {
        try {
            const std::string stem = common::paths::splitext(common::paths::basename(ctx.file_path)).first;
            for (const std::string &name : {stem + ".pdf", ".~lock." + stem + ".pdf#"}) {
                const std::string key = "temp_pdf_processing:" + name;
                conv.redis_setex(key, 300, "intelligence_mode");
                conv.debug("Redis 키 설정: " + key + " (Intelligence 모드 PDF 변환)");
            }
        } catch (const std::exception &e) {
            host.warning(std::string("Redis 키 설정 실패: ") + e.what());
        }
    }
    return hand_off(ctx, host, conv, mode, t);
}

// Each route finds the wider interface it needs by dynamic_cast on the host. A host without
// ConversionHost gets nullopt from the forced and office routes, not an error.
ConversionRoutes conversion_routes() {
    ConversionRoutes routes;
    routes.forced_pdf_conversion = [](const Context &ctx, Host &host) -> RouteOutcome {
        auto *conv = dynamic_cast<ConversionHost *>(&host);
        return conv ? forced_pdf_conversion_route(ctx, host, *conv) : std::nullopt;
    };
    routes.office_handoff = [](const Context &ctx, Host &host) -> RouteOutcome {
        auto *conv = dynamic_cast<ConversionHost *>(&host);
        return conv ? office_handoff_route(ctx, host, *conv) : std::nullopt;
    };
    routes.hwp = [](const Context &ctx, Host &host) -> RouteOutcome {
        auto *hwp = dynamic_cast<HwpHost *>(&host);
        if (!hwp) return std::nullopt;
        // Counted before any route is tried, so a document handed off as a marker is included in
        // the total.
        hwp->count("total_processed");
        auto *conv = dynamic_cast<ConversionHost *>(&host);
        if (!conv) return hwp_chain(ctx, host, *hwp);
        if (auto r = hwp_handoff(ctx, host, *conv)) return r;
        // The fallback is passed as a callable, so hwp_chain decides whether the PDF conversion
        // runs at all. The lambda captures by reference and is valid only during this call.
        return hwp_chain(ctx, host, *hwp, [&] { return hwp_pdf_fallback(ctx, host, *conv); });
    };
    return routes;
}

}  // namespace docmill::extract
