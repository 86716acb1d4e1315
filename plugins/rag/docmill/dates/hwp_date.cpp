/*
 * Finds a document's own date in two kinds of container: a ZIP package holding XML, and a compound
 * file holding a binary stream. The extension picks the extractor, which opens the container,
 * checks that the wanted entry exists and passes its bytes to a parser that touches no file.
 * Failures turn into a debug line and no value at the level where they are caught, so an outer
 * handler sees only what an inner one let through.
 */
#include "plugins/rag/docmill/dates/hwp_date.hpp"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <typeinfo>

#include "common/errors.hpp"
#include "common/ole2_reader.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/xml_names.hpp"
#include "common/zip_reader.hpp"
#include "plugins/rag/docmill/dates/well_formed.hpp"

namespace docmill::dates {

namespace dt = common::datetime;

namespace {

constexpr std::string_view CONTENT_HPF = "Contents/content.hpf";
// The OPF 2.0 package namespace, and the spelling with a trailing "/" that
// HWPX packages declare; a meta in either is a candidate.
constexpr std::string_view OPF_META = "{http://www.idpf.org/2007/opf}meta";
constexpr std::string_view OPF_META_SLASH = "{http://www.idpf.org/2007/opf/}meta";

// The name begins with the control byte 5. The hex escape ends there because "H" is no hex digit.
constexpr std::string_view SUMMARY_STREAM = "\x05HwpSummaryInformation";
// The two fields read from the stream end at bytes 40 and 56, so this minimum keeps both reads in
// bounds.
constexpr size_t SUMMARY_MIN_BYTES = 72;
// A FILETIME counts steps of 100 nanoseconds from 1601-01-01 UTC; the next constant is the
// distance from there to 1970 in seconds.
constexpr int64_t FILETIME_TICKS_PER_SECOND = 10000000;
constexpr int64_t FILETIME_TO_UNIX_SECONDS = 11644473600;
constexpr int64_t EARLIEST_ACCEPTED = 631152000;  // 1990-01-01 00:00:00 UTC, itself refused

// A missing attribute and an empty one both give an empty string, which the callers pass over.
std::string attribute(const pugi::xml_node &element, const char *name) {
    pugi::xml_attribute a = element.attribute(name);
    return a ? std::string(a.value()) : std::string();
}

// The error's kind as the diagnostic trace names it.
std::string kind_of(const std::exception &e) {
    // The first match wins, so a narrower type has to be tested ahead of any base it derives from.
    if (dynamic_cast<const common::ValueError *>(&e)) return "ValueError";
    if (dynamic_cast<const common::KeyError *>(&e)) return "KeyError";
    if (dynamic_cast<const common::NotFoundError *>(&e)) return "FileNotFoundError";
    if (dynamic_cast<const common::OSError *>(&e)) return "OSError";
    if (dynamic_cast<const std::bad_alloc *>(&e)) return "MemoryError";
    return "RuntimeError";
}

// Lowest byte first: 01 02 followed by six zero bytes gives 0x0201, which is 513. The caller must
// ensure that at + 8 lies within the bytes. The cast to unsigned char keeps a byte of 0x80 or more
// from spreading its sign over the higher bits.
uint64_t u64_le(std::string_view bytes, size_t at) {
    uint64_t v = 0;
    for (size_t k = 0; k < 8; ++k) v |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[at + k])) << (8 * k);
    return v;
}

// A FILETIME field as local date-time, when it is set and later than 1990.
std::optional<dt::DateTime> accepted_filetime(uint64_t raw) {
    if (raw == 0) return std::nullopt;
    // For example, 133444736000000000 / 10000000 is 13344473600, less 11644473600 is 1700000000.
    // The fraction of a second is dropped. The quotient fits a signed integer, and the subtraction
    // needs one because times before 1970 come out negative.
    const int64_t seconds = static_cast<int64_t>(raw / FILETIME_TICKS_PER_SECOND) - FILETIME_TO_UNIX_SECONDS;
    if (seconds <= EARLIEST_ACCEPTED) return std::nullopt;
    return dt::from_timestamp_local(seconds);
}

// The compound-file signature at the start of the file; a file that cannot be
// read counts as no compound file.
bool is_compound_file(const std::string &path) {
    static constexpr unsigned char SIGNATURE[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    if (path.find('\0') != std::string::npos) return false;
    std::ifstream in(path, std::ios::binary);
    char head[8];
    // A file shorter than eight bytes fails this read and so is no compound file.
    if (!in || !in.read(head, 8)) return false;
    return std::memcmp(head, SIGNATURE, 8) == 0;
}

}  // namespace

std::optional<dt::DateTime> parse_hwpx_date(std::string_view date_str) {
    try {
        // The clock reading stays as written: "2024-03-05T09:30:00Z" and
        // "2024-03-05T09:30:00+09:00" both become 09:30 without an offset. Any other offset
        // remains in the text for fromisoformat to deal with.
        std::string clean = common::text::replace_all(std::string(date_str), "Z", "");
        clean = common::text::replace_all(clean, "+09:00", "");
        clean = common::text::replace_all(clean, "+09'00'", "");
        if (clean.find('T') != std::string::npos) return dt::fromisoformat(clean);
        return dt::strptime(clean, "%Y-%m-%d");
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::optional<std::string> parse_hwpx_content_hpf(std::string_view xml_data, const LogLine &debug) {
    try {
        // Runs before the tree is built, so a rejection by exception ends in the handler below
        // with one line and no date.
        check_well_formed(xml_data);
        common::xml::NamespacedDocument doc(xml_data);
        // Collected once in document order, then walked by both passes.
        std::vector<pugi::xml_node> metas;
        for (const pugi::xml_node &e : doc.descendants(doc.root())) {
            const std::string name = doc.qualified_name(e);
            if (name == OPF_META || name == OPF_META_SLASH) metas.push_back(e);
        }
        // Position decides, not the kind of date: a readable created-date standing ahead of a
        // modified-date wins. Empty or unreadable content moves on to the next meta.
        for (const pugi::xml_node &meta : metas) {
            const std::string name = attribute(meta, "name");
            const char *message = name == "modified-date"  ? "HWPX modified-date 추출 성공: "
                                  : name == "created-date" ? "HWPX created-date 추출 성공: "
                                                           : nullptr;
            if (!message) continue;
            const std::string content = attribute(meta, "content");
            if (content.empty()) continue;
            if (auto value = parse_hwpx_date(content)) {
                debug(message + dt::str(*value));
                return dt::isoformat(*value);
            }
        }
        // The second pass goes by attribute names instead of the value of "name", so it can find a
        // date in a meta the first pass skipped.
        for (const pugi::xml_node &meta : metas) {
            for (const pugi::xml_attribute &attr : meta.attributes()) {
                // pugixml lists xmlns declarations among the attributes; their values are
                // namespace names, not dates.
                if (common::xml::is_namespace_declaration(attr)) continue;
                const std::string attr_name = common::text::lower(doc.qualified_name(meta, attr));
                if (attr_name.find("date") == std::string::npos && attr_name.find("time") == std::string::npos)
                    continue;
                const std::string_view attr_value = attr.value();
                if (attr_value.empty()) continue;
                if (auto value = parse_hwpx_date(attr_value)) {
                    debug("HWPX 대체 날짜 추출 성공: " + dt::str(*value));
                    return dt::isoformat(*value);
                }
            }
        }
        debug("HWPX: 유효한 날짜 정보를 찾을 수 없음");
        return std::nullopt;
    } catch (const std::exception &e) {
        debug(std::string("HWPX XML 파싱 실패: ") + e.what());
        return std::nullopt;
    }
}

std::optional<std::string> extract_hwpx_metadata(const std::string &file_path, const LogLine &debug) {
    try {
        // A NUL would cut the path short once it is used as a C string.
        if (file_path.find('\0') != std::string::npos) throw common::ValueError("embedded null byte");
        // The archive's caps hold: an oversized entry is a read failure, not a date.
        common::zip::Reader archive(file_path);
        if (!archive.has(CONTENT_HPF)) {
            debug("HWPX: Contents/content.hpf 파일을 찾을 수 없음");
            return std::nullopt;
        }
        const std::string xml_data = archive.read(CONTENT_HPF);
        return parse_hwpx_content_hpf(xml_data, debug);
    } catch (const std::exception &e) {
        debug(std::string("HWPX 파일 처리 실패: ") + e.what());
        return std::nullopt;
    }
}

std::optional<std::string> hwp_summary_date(std::string_view summary_data, const LogLine &debug) {
    // Both times sit at fixed offsets: the last save at 48 and the creation at 32. The save time
    // is tried first, and the creation time only when the first is unset or not later than the
    // 1990 limit. Shorter data skips both and gets the same "no date" line.
    if (summary_data.size() >= SUMMARY_MIN_BYTES) {
        if (auto saved = accepted_filetime(u64_le(summary_data, 48))) {
            debug("HWP 마지막 저장 시간 추출 성공: " + dt::str(*saved));
            return dt::isoformat(*saved);
        }
        if (auto created = accepted_filetime(u64_le(summary_data, 32))) {
            debug("HWP 생성 시간 추출 성공: " + dt::str(*created));
            return dt::isoformat(*created);
        }
    }
    debug("HWP: 유효한 날짜 정보를 찾을 수 없음");
    return std::nullopt;
}

std::optional<std::string> extract_hwp_metadata(const std::string &file_path, const LogLine &debug) {
    try {
        // Checked before the reader opens the file, so a file of another format ends here instead
        // of as a processing failure.
        if (!is_compound_file(file_path)) return std::nullopt;
        // The reader's caps hold: a stream over them is a read failure, not a date.
        common::ole2::Reader ole(file_path);
        if (!ole.has(SUMMARY_STREAM)) {
            debug("HWP: 유효한 날짜 정보를 찾을 수 없음");
            return std::nullopt;
        }
        const std::string summary_data = ole.read(SUMMARY_STREAM);
        // Called inside the try because a time past the calendar's range is thrown, not returned
        // as no value.
        return hwp_summary_date(summary_data, debug);
    } catch (const std::exception &e) {
        debug(std::string("HWP 파일 처리 실패: ") + e.what());
        return std::nullopt;
    }
}

std::optional<std::string> extract_hwp_modification_date(const std::string &file_path, const LogLine &debug) {
    try {
        const std::string file_ext = common::text::lower(common::paths::splitext(file_path).second);
        if (file_ext == ".hwpx") return extract_hwpx_metadata(file_path, debug);
        if (file_ext == ".hwp") return extract_hwp_metadata(file_path, debug);
        debug("HWP/HWPX 메타데이터에서 날짜 정보를 찾을 수 없음");
        return std::nullopt;
    } catch (const std::exception &e) {
        // Both extractors catch their own standard exceptions, so this handler is left with
        // failures in splitting the extension or in the debug calls made by their handlers.
        debug(std::string("HWP/HWPX 메타데이터 추출 실패: ") + e.what());
        // One debug call carrying several lines, laid out like a Python traceback, with the path
        // quoted by repr.
        debug("Traceback:\n  in _extract_hwp_modification_date(" + common::text::repr(file_path) + ")\n" + kind_of(e) +
              ": " + e.what());
        return std::nullopt;
    }
}

}  // namespace docmill::dates
