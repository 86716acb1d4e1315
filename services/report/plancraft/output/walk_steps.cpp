/*
 * Finds a subsection's artifact files by name and reads them into the form the writers place. The
 * listing helpers feed the others: place_plain_text passes its listing to read_stored_text, then
 * sends the paragraphs on, and figure_data_file pairs an image within a listing. Failures are
 * handled at different levels: an unreadable folder counts as empty, a bad content file is logged
 * and dropped, and write_logged logs but raises again.
 */
#include "services/report/plancraft/output/walk_steps.hpp"

#include <exception>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/base/document_readers.hpp"
#include "services/report/plancraft/cache/artifact_names.hpp"
#include "services/report/plancraft/cache/content_text.hpp"
#include "services/report/plancraft/cache/csv_reader.hpp"

namespace plancraft::output {

std::vector<std::string> listed(const Subsection &sub, const std::string &pattern) {
    std::vector<std::string> names;
    try {
        names = cache::list_folder(sub.folder);
    } catch (const common::OSError &) {
        // Only OSError becomes an empty listing; other exceptions reach the caller.
        return {};
    }
    return cache::matching(names, sub.prefix + pattern);
}

std::vector<std::string> listed_sorted(const Subsection &sub, const std::string &pattern) {
    return cache::sorted_names(listed(sub, pattern));
}

std::string heading_number(const std::string &order) {
    // An empty order starts as not decimal and is returned unchanged, as is "1a". "007" gives "7",
    // while "000" has no other digit to start from and gives "0".
    bool decimal = !order.empty();
    for (char c : order) decimal = decimal && c >= '0' && c <= '9';
    if (!decimal) return order;
    size_t first = order.find_first_not_of('0');
    return first == std::string::npos ? "0" : order.substr(first);
}

StoredText read_stored_text(ReportDocument &doc, const Subsection &sub, const std::vector<std::string> &files) {
    std::string chosen = cache::latest_content(files);
    common::Value data = common::loads(plancraft::read_utf8_text(common::paths::join(sub.folder, chosen)));
    StoredText out;
    out.template_hides = doc.template_hides(sub.section, sub.subsection);
    // Tested for presence first, so a file without the key does not hide its text; any value that
    // counts as true hides it.
    out.file_hides =
        cache::json_contains(data, "requires_hide") && common::truthy(cache::json_item(data, "requires_hide"));
    if (cache::json_contains(data, "content")) out.content = cache::json_item(data, "content");
    return out;
}

std::vector<std::string> content_paragraphs(cache::ReportObject &report, const common::Value &content) {
    if (content.is_array()) report.log(LogLevel::debug, "콘텐츠가 리스트 형식으로 반환되어 문자열로 변환합니다.");
    return cache::paragraph_lines(cache::content_text(content));
}

void place_plain_text(cache::ReportObject &report, ReportDocument &doc, const Subsection &sub,
                      const std::function<void(const std::string &)> &add) {
    // Listed before the try: a subsection without content files is normal and logs nothing.
    std::vector<std::string> files = listed(sub, "-content-*.json");
    if (files.empty()) return;
    try {
        StoredText stored = read_stored_text(doc, sub, files);
        std::string where = sub.section_text + "-" + sub.subsection_text;
        if (stored.template_hides)
            report.log(LogLevel::debug, "템플릿 설정에 따라 섹션 " + where + "의 내용을 숨깁니다.");
        if (stored.file_hides)
            report.log(LogLevel::debug, "콘텐츠 데이터 설정에 따라 섹션 " + where + "의 내용을 숨깁니다.");
        // Checked after both log lines, so a text hidden by both sources logs both.
        if (stored.template_hides || stored.file_hides || !stored.content) return;
        // Lines go out one at a time, so if `add` throws midway the earlier lines stay placed.
        for (const auto &line : content_paragraphs(report, *stored.content)) add(line);
    } catch (const std::exception &e) {
        report.log(LogLevel::error, std::string("콘텐츠 파일 처리 실패: ") + e.what());
    }
}

std::optional<std::string> figure_data_file(const Subsection &sub, const std::string &image, const char *kind,
                                            const char *data_kind) {
    std::vector<std::string> data_files = listed(sub, std::string("-") + data_kind + "-*.json");
    // With prefix "P", "P-diagram-3.png" pairs with "P-diagramdata-3.json": stripping each name's
    // own lead leaves the number to compare.
    return cache::paired_data_file(image, sub.prefix + "-" + kind + "-", data_files,
                                   sub.prefix + "-" + data_kind + "-");
}

std::optional<CsvTable> table_of_file(const std::string &path) {
    std::vector<CsvRecord> rows = cache::csv_records_of_file(path);
    if (rows.empty()) return std::nullopt;
    CsvTable table{std::move(rows.front()), {}};
    // The first record was moved into the header and is now a hollow entry, so it must go before
    // the rest become the data. A file with one record gives a header and no rows.
    rows.erase(rows.begin());
    table.data = std::move(rows);
    return table;
}

bool write_logged(cache::ReportObject &report, const char *failure, const std::function<void()> &body) {
    try {
        body();
        return true;
    } catch (const std::exception &e) {
        report.log(LogLevel::error, std::string(failure) + e.what());
        report.print_trace(std::current_exception());
        // Rethrows the original exception with its type intact, so the result is either true or a
        // throw, never false.
        throw;
    }
}

}  // namespace plancraft::output
