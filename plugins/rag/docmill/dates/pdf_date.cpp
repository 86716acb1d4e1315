#include "plugins/rag/docmill/dates/pdf_date.hpp"

#include <fcntl.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/datetime.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"

namespace docmill::dates {

namespace {

// poppler prints its complaints about damaged files on stderr; the reader's
// verdict is what this code reports, so the chatter is dropped.
void quiet_poppler() {
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function([](const std::string &, void *) {}, nullptr); });
}

// The file must be there and readable as a file before poppler is asked, so
// the failure line says why in the system's words rather than poppler's silence.
void check_readable(const std::string &path) {
    if (path.find('\0') != std::string::npos) throw common::ValueError("embedded null byte");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw common::OSError(common::errno_message(errno, path));
    }
    struct stat st {};
    bool is_dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    ::close(fd);
    if (is_dir) throw common::OSError(common::errno_message(EISDIR, path));
}

std::string info_text(const poppler::document &doc, const char *key) {
    poppler::byte_array utf8 = doc.info_key(key).to_utf8();
    return std::string(utf8.begin(), utf8.end());
}

}  // namespace

std::optional<std::string> parse_pdf_date(std::string_view date_str) {
    size_t pos = 0;
    if (date_str.size() < 2 || date_str[0] != 'D' || date_str[1] != ':') return std::nullopt;
    pos = 2;
    int fields[6] = {};
    static constexpr int WIDTHS[6] = {4, 2, 2, 2, 2, 2};
    for (int f = 0; f < 6; ++f) {
        for (int i = 0; i < WIDTHS[f]; ++i) {
            if (pos >= date_str.size()) return std::nullopt;
            int d = common::text::decimal_value(common::text::next_cp(date_str, pos));
            if (d < 0) return std::nullopt;
            fields[f] = fields[f] * 10 + d;
        }
    }
    common::datetime::DateTime value;
    value.year = fields[0];
    value.month = fields[1];
    value.day = fields[2];
    value.hour = fields[3];
    value.minute = fields[4];
    value.second = fields[5];
    try {
        common::datetime::check_fields(value);
    } catch (const common::ValueError &) {
        return std::nullopt;  // an impossible date is simply not a date
    }
    return common::datetime::isoformat(value);
}

std::optional<std::string> extract_pdf_modification_date(const std::string &file_path, const LogLine &debug) {
    quiet_poppler();
    try {
        check_readable(file_path);
        std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(file_path));
        if (!doc) throw common::ValueError("cannot open " + common::text::repr(file_path) + " as a PDF document");
        // Both entries come from the one opened document; it is closed on every path.
        std::string mod_date = info_text(*doc, "ModDate");
        if (mod_date.starts_with("D:")) {
            if (auto parsed = parse_pdf_date(mod_date)) {
                debug("PDF modDate 추출 성공: " + *parsed);
                return parsed;
            }
        }
        std::string creation_date = info_text(*doc, "CreationDate");
        if (creation_date.starts_with("D:")) {
            if (auto parsed = parse_pdf_date(creation_date)) {
                debug("PDF creationDate 추출 성공: " + *parsed);
                return parsed;
            }
        }
        debug("PDF 메타데이터에서 날짜 정보를 찾을 수 없음");
        return std::nullopt;
    } catch (const std::exception &e) {
        debug(std::string("PDF 메타데이터 추출 실패: ") + e.what());
        return std::nullopt;
    }
}

}  // namespace docmill::dates
