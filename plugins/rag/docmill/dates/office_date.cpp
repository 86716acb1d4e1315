/*
 * Reads a date out of the core-properties XML inside an Office package. The extractor opens the
 * archive, checks the extension and the entry, and hands the bytes to the parser. The parser tries
 * two named elements in order of preference, then any element with a fitting name, and date_of
 * decides for each whether its text counts as a date. The first success ends the search.
 */
#include "plugins/rag/docmill/dates/office_date.hpp"

#include "common/datetime.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/xml_names.hpp"
#include "common/zip_reader.hpp"
#include "plugins/rag/docmill/dates/well_formed.hpp"

namespace docmill::dates {

namespace {

// Matching is by namespace and local name, so the prefix a document binds to this namespace does
// not matter.
constexpr std::string_view DCTERMS = "http://purl.org/dc/terms/";
constexpr std::string_view CORE_PROPERTIES = "docProps/core.xml";

// The element's text read as a date, when it has a "T" and parses once every
// "Z" is gone; a text that fails is no candidate (no message, by design).
std::optional<common::datetime::DateTime> date_of(const pugi::xml_node &element) {
    std::string text = common::xml::element_text(element);
    // A date alone, such as "2024-03-05", is refused here because it has no "T".
    if (text.empty() || text.find('T') == std::string::npos) return std::nullopt;
    try {
        // "2024-03-05T09:30:00Z" is read as 09:30 without an offset. Only ValueError means "not a
        // date"; other exceptions go on to the parser's handler.
        return common::datetime::fromisoformat(common::text::replace_all(text, "Z", ""));
    } catch (const common::ValueError &) {
        return std::nullopt;
    }
}

}  // namespace

void log_office_xml_failure(const std::string &why, const LogLine &debug) { debug("Office XML 파싱 실패: " + why); }

std::optional<std::string> parse_office_core_properties(std::string_view xml_data, const LogLine &debug) {
    try {
        check_well_formed(xml_data);
        common::xml::NamespacedDocument doc(xml_data);
        pugi::xml_node root = doc.root();
        // The array order is the preference: "modified" is tried before "created" wherever they
        // stand in the document.
        static constexpr std::pair<std::string_view, const char *> NAMED[] = {
            {"modified", "Office modified 추출 성공: "},
            {"created", "Office created 추출 성공: "},
        };
        for (const auto &[local, message] : NAMED) {
            // Only the first element of each name is looked at; if its text is unreadable, the
            // search goes on to the next name.
            pugi::xml_node element = doc.find_first(root, DCTERMS, local);
            if (!element) continue;
            if (auto dt = date_of(element)) {
                debug(message + common::datetime::str(*dt));
                return common::datetime::isoformat(*dt);
            }
        }
        for (const pugi::xml_node &element : doc.descendants(root)) {
            // The qualified name includes the namespace in braces, so "time" or "date" inside the
            // namespace matches as well.
            std::string name = common::text::lower(doc.qualified_name(element));
            if (name.find("time") == std::string::npos && name.find("date") == std::string::npos) continue;
            if (auto dt = date_of(element)) {
                debug("Office 대체 날짜 추출 성공: " + common::datetime::str(*dt));
                return common::datetime::isoformat(*dt);
            }
        }
        debug("Office 메타데이터에서 유효한 날짜를 찾을 수 없음");
        return std::nullopt;
    } catch (const std::exception &e) {
        log_office_xml_failure(e.what(), debug);
        return std::nullopt;
    }
}

std::optional<std::string> extract_office_modification_date(const std::string &file_path, const LogLine &debug) {
    try {
        if (file_path.find('\0') != std::string::npos) throw common::ValueError("embedded null byte");
        // The archive's caps (entry count, inflated bytes) hold here too: an
        // oversized core-properties entry is a read failure, not a date.
        common::zip::Reader archive(file_path);
        // The archive is already open at this point, so a file that is no ZIP gets the failure
        // line whatever its extension.
        std::string file_ext = common::text::lower(common::paths::splitext(file_path).second);
        if ((file_ext == ".docx" || file_ext == ".pptx" || file_ext == ".xlsx") && archive.has(CORE_PROPERTIES)) {
            std::string xml_data = archive.read(CORE_PROPERTIES);
            return parse_office_core_properties(xml_data, debug);
        }
        // Covers both another extension and a package without the core-properties entry.
        debug(file_ext + " 메타데이터에서 날짜 정보를 찾을 수 없음");
        return std::nullopt;
    } catch (const std::exception &e) {
        debug(std::string("Office 파일 메타데이터 추출 실패: ") + e.what());
        return std::nullopt;
    }
}

}  // namespace docmill::dates
