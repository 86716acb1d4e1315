/*
 * Turns a file path into date text by trying sources in a fixed order. The lowercased extension
 * picks one reader out of DateReaders, and a non-empty answer from it is returned unchanged.
 * Otherwise the file system's time is used, or the current time when the path is absent. An
 * exception anywhere in that chain leads to a second, separate attempt at the file time before the
 * current time is used.
 */
#include "plugins/rag/docmill/dates/document_date.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/datetime.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/dates/hwp_date.hpp"
#include "plugins/rag/docmill/dates/office_date.hpp"
#include "plugins/rag/docmill/dates/pdf_date.hpp"

namespace docmill::dates {

namespace dt = common::datetime;

namespace {

// os.path.exists: following links; a broken link, a missing permission or a
// NUL in the path all count as absent.
bool path_exists(const std::string &path) {
    struct stat st {};
    // The NUL test comes first because c_str() would end at the NUL and stat would then judge a
    // shorter path.
    return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

// os.path.getmtime, as the same double Python computes from the nanoseconds.
double modification_time(const std::string &path) {
    struct stat st {};
    if (path.find('\0') != std::string::npos) throw common::ValueError("embedded null byte");
    if (::stat(path.c_str(), &st) != 0) {
        throw common::OSError(common::errno_message(errno, path));
    }
    // 1700000000 s and 500000000 ns give 1700000000.5. A double cannot hold every nanosecond at
    // this size, so the last digits are rounded.
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

enum class Row { PDF, HWP, OFFICE, NONE };

// Compares exactly, so the extension must arrive lowercased and with its dot. NONE sends the file
// straight to the file time.
Row row_of(const std::string &file_ext) {
    if (file_ext == ".pdf") return Row::PDF;
    if (file_ext == ".hwp" || file_ext == ".hwpx") return Row::HWP;
    if (file_ext == ".docx" || file_ext == ".pptx" || file_ext == ".xlsx") return Row::OFFICE;
    return Row::NONE;
}

}  // namespace

DateReaders default_date_readers(const LogLine &debug) {
    DateReaders readers;
    // Each lambda holds its own copy of debug, so the readers stay usable after the caller's
    // argument is gone.
    readers.pdf = [debug](const std::string &path) { return extract_pdf_modification_date(path, debug); };
    readers.hwp = [debug](const std::string &path) { return extract_hwp_modification_date(path, debug); };
    readers.office = [debug](const std::string &path) { return extract_office_modification_date(path, debug); };
    return readers;
}

std::string get_original_modification_date(const std::string &file_path, const DateReaders &readers,
                                           const LogLine &debug) {
    try {
        const std::string file_ext = common::text::lower(common::paths::splitext(file_path).second);
        const Row row = row_of(file_ext);
        const DateReader *reader = row == Row::PDF      ? &readers.pdf
                                   : row == Row::HWP    ? &readers.hwp
                                   : row == Row::OFFICE ? &readers.office
                                                        : nullptr;
        // The pointer is null for Row::NONE, and the slot itself may be empty. Calling an empty
        // std::function would throw and end in the failure line below.
        if (reader && *reader) {
            std::optional<std::string> metadata_date = (*reader)(file_path);
            if (metadata_date && !metadata_date->empty()) {
                debug((row == Row::PDF ? std::string("PDF") : file_ext) + " 파일: 문서 메타데이터 수정 시간 사용 " +
                      *metadata_date);
                return *metadata_date;
            }
        }
        if (!path_exists(file_path)) return dt::isoformat(dt::now_local());
        const double modification_date = modification_time(file_path);
        const dt::DateTime local_dt = dt::from_timestamp_local(modification_date);
        // Only the UTC value is returned; the local one serves the log lines.
        const dt::DateTime utc_dt = dt::from_timestamp_utc(modification_date);
        if (row == Row::PDF)
            debug("PDF 파일: 파일 시스템 수정 시간 사용 " + dt::str(local_dt) + " -> UTC: " + dt::str(utc_dt));
        else
            debug(file_ext + " 파일: 파일 시스템 수정 시간 사용 " + dt::str(local_dt));
        return dt::isoformat(utc_dt);
    } catch (const std::exception &e) {
        // Also reached when the file vanishes between path_exists and modification_time. The
        // handler calls debug itself, so debug must hold a callable.
        debug("원본 수정 시간 추출 실패 (" + file_path + "): " + e.what());
    }
    // A reader that threw has skipped the file time above, so it gets its turn here.
    try {
        if (path_exists(file_path)) {
            const double modification_date = modification_time(file_path);
            const dt::DateTime local_dt = dt::from_timestamp_local(modification_date);
            const dt::DateTime utc_dt = dt::from_timestamp_utc(modification_date);
            debug("Fallback: 파일 시스템 수정 시간 사용 " + dt::str(local_dt));
            return dt::isoformat(utc_dt);
        }
    } catch (const std::exception &) {
        // The second attempt at the file time fails quietly; the current time answers.
    }
    return dt::isoformat(dt::now_local());
}

std::string get_original_modification_date(const std::string &file_path) {
    const LogLine debug = logger_debug();
    return get_original_modification_date(file_path, default_date_readers(debug), debug);
}

}  // namespace docmill::dates
