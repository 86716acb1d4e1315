/*
 * Reads spreadsheet files into sheets of sparse, typed cells and lays those out as tables or as
 * tab-separated text. read_workbook picks the reader by the file's first bytes; the XLSX reader
 * finds the parts through relationships, content types and usual names, loads shared strings and
 * styles, and only then the sheets, whose cells refer to both by index. One CellBudget is charged
 * across all sheets of a workbook. Stored rows and cells are kept sorted and free of duplicates,
 * and sheet_table depends on that order when it takes the first row as header and the last as the
 * end.
 */
#include "plugins/rag/docmill/processor/extract/workbook_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>

#include "common/errors.hpp"
#include "common/ole2_reader.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/xml_reader.hpp"
#include "common/zip_reader.hpp"
#include "plugins/rag/docmill/processor/extract/read_limits.hpp"

namespace docmill::extract {

namespace {

using common::table::Cell;
using common::table::Missing;
namespace dt = common::datetime;

// The bounds of an XLSX sheet. A row past its bound is an error, while a cell past the column
// bound is skipped.
constexpr uint32_t MAX_ROW = 1048576;
constexpr uint32_t MAX_COLUMN = 16384;

}  // namespace

// ---- values -----------------------------------------------------------------

// Whole numbers read as integers (as the table libraries do), others as floats.
Cell number_cell(double v) {
    // The bound of 1e15 keeps the value within what a double holds exactly and makes the cast well
    // defined; isfinite comes first for the same reason. So 3.0 becomes the integer 3, while 2.5
    // and 1e15 stay floats.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return static_cast<int64_t>(v);
    return v;
}

static std::optional<double> parse_number(std::string_view s) {
    s = common::text::strip(s);
    // from_chars takes no leading plus sign, so it is removed first. It also ignores the locale,
    // so the decimal separator is always a point.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text has to be consumed: "12 kg" is no number, and the caller can keep it as text.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
static void civil_from_days(int64_t z, int &y, int &m, int &d) {
    // Counts from 0000-03-01 instead, which puts a leap day at the end of its year. For z = 0 this
    // gives era 4, day 135080 of the era, year 369 and day 306 of that year, which is month index
    // 10: 1970-01-01.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // The shifted year starts in March, so January and February belong to the next civil year.
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// An Excel date serial as a date-time; a serial below one day is a time of
// day, kept as its text. The 1900 system counts a day that never was
// (1900-02-29), so serials before it are a day off.
Cell date_cell(double serial, bool date1904) {
    // Values that cannot be a date stay plain numbers instead of failing the read.
    if (!std::isfinite(serial) || serial < 0 || serial > 2958466) return number_cell(serial);
    // Rounding to whole microseconds before splitting lets a fraction just short of a second carry
    // into the minutes, hours and day. With a date, 44197.5 gives day 44197 and a rest of twelve
    // hours.
    int64_t us = std::llround(serial * 86400.0 * 1e6);
    int64_t days = us / dt::US_PER_DAY;
    int64_t rest = us % dt::US_PER_DAY;
    int hour = static_cast<int>(rest / (3600 * dt::US_PER_SECOND));
    int minute = static_cast<int>(rest / (60 * dt::US_PER_SECOND) % 60);
    int second = static_cast<int>(rest / dt::US_PER_SECOND % 60);
    int micro = static_cast<int>(rest % dt::US_PER_SECOND);
    // In the 1900 system 0.25 becomes the text "06:00:00". The 1904 system is left out because its
    // day 0 is a real date, 1904-01-01.
    if (!date1904 && serial < 1) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", hour, minute, second);
        std::string t = buf;
        if (micro) {
            std::snprintf(buf, sizeof buf, ".%06d", micro);
            t += buf;
        }
        return t;
    }
    // Days from 1970-01-01 of the system's day 0.
    int64_t epoch = date1904 ? -24107 : (serial < 60 ? -25568 : -25569);
    dt::DateTime v;
    civil_from_days(days + epoch, v.year, v.month, v.day);
    // The range test above still lets through serials past the year 9999: 2958466 is 10000-01-01
    // in the 1900 system, and 1904 serials reach that year earlier. They stay numbers too.
    if (v.year < 1 || v.year > 9999) return number_cell(serial);
    v.hour = hour;
    v.minute = minute;
    v.second = second;
    v.microsecond = micro;
    return v;
}

// Whether a number format shows a date or time: a day, month, year, hour or
// second code outside quoted text, escapes and bracketed colours or locales.
bool is_date_format_code(std::string_view code) {
    // Collects the characters that count as format codes. The code [h]:mm leaves "h:mm" and is a
    // date format; a quoted "day" before 0.00 leaves only the digits' part and is not.
    std::string bare;
    for (size_t i = 0; i < code.size(); ++i) {
        char c = code[i];
        if (c == '"') {
            size_t close = code.find('"', i + 1);
            // An unclosed quote or bracket ends the scan, and what was collected so far decides.
            if (close == std::string_view::npos) break;
            i = close;
        } else if (c == '\\' || c == '_' || c == '*') {
            ++i;  // the next character is literal (or padding)
        } else if (c == '[') {
            size_t close = code.find(']', i + 1);
            if (close == std::string_view::npos) break;
            std::string_view inside = code.substr(i + 1, close - i - 1);
            // Elapsed-time codes ([h], [mm], [ss]) are times; colours and locales are not.
            if (!inside.empty() && (inside[0] == 'h' || inside[0] == 'H' || inside[0] == 'm' || inside[0] == 'M' ||
                                    inside[0] == 's' || inside[0] == 'S'))
                bare += inside[0];
            i = close;
        } else if (c == ';') {
            break;  // the first section decides
        } else {
            bare += c;
        }
    }
    if (common::text::ascii_lower(bare) == "general") return false;
    return bare.find_first_of("dDmMyYhHsS") != std::string::npos;
}

// Built-in formats can be used by id alone, with no format code in the styles part, so they have
// to be known by number. read_date_styles asks here only for ids the file does not define itself.
bool is_builtin_date_format(long id) {
    return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

void CellBudget::take(const Cell &value) {
    // Both checks come before their subtraction, so the unsigned counters cannot wrap. Text is
    // charged for each cell that shows it: a shared string used by a thousand cells counts a
    // thousand times, since every cell gets its own copy.
    if (cells_left == 0) throw common::ValueError("workbook holds more cells than can be read");
    --cells_left;
    if (const auto *text = std::get_if<std::string>(&value)) {
        if (text->size() > text_left)
            throw common::ValueError("workbook text expands past the limit of " + std::to_string(text_limit) +
                                     " bytes (MAX_TABLE_TEXT_BYTES)");
        text_left -= text->size();
    }
}

WorkbookLimits workbook_limits_from_settings() {
    WorkbookLimits limits;
    // Only the text limit comes from the settings; the other limits keep their defaults, as does
    // this one when the setting is absent or not above 0.
    limits.max_text_bytes = size_setting("MAX_TABLE_TEXT_BYTES", limits.max_text_bytes);
    return limits;
}

namespace {

// An absent attribute reads as empty text and so counts as false.
bool xml_true(std::string_view v) { return v == "1" || v == "true"; }

// ---- package parts -------------------------------------------------------------

class Package {
  public:
    // Indexes the member names in lower case, the first winning when two differ only in case, and
    // notes the content types given per part. Part names there start with a slash that archive
    // members lack, so it is cut off.
    explicit Package(const std::string &path) : zip_(path) {
        for (const auto &name : zip_.names()) by_lower_.emplace(common::text::ascii_lower(name), name);
        if (auto ct = find("[Content_Types].xml")) {
            auto doc = common::xml::parse(zip_.read(*ct));
            common::xml::for_each_element(doc, "Override", [&](const pugi::xml_node &o) {
                std::string part = o.attribute("PartName").value();
                if (!part.empty() && part[0] == '/') part.erase(0, 1);
                overrides_.emplace_back(part, o.attribute("ContentType").value());
            });
        }
    }

    // The archive member under a part name, matched without regard to case.
    std::optional<std::string> find(const std::string &part) const {
        // Returns the archive's own spelling, which is the name to pass to read().
        auto it = by_lower_.find(common::text::ascii_lower(part));
        if (it == by_lower_.end()) return std::nullopt;
        return it->second;
    }

    std::string read(const std::string &member) { return zip_.read(member); }
    const std::vector<std::string> &names() const { return zip_.names(); }

    // The first part whose content type ends with `suffix`.
    std::optional<std::string> part_by_type(std::string_view suffix) const {
        // Declared parts that are not in the archive are passed over, so a result can always be
        // read by name.
        for (const auto &[part, type] : overrides_)
            if (common::text::ends_with(type, suffix))
                if (auto m = find(part)) return m;
        return std::nullopt;
    }

    struct Rel {
        std::string type;    // the relationship type's last path segment
        std::string target;  // resolved part name
    };
    // Relationships of `part` by id.
    std::map<std::string, Rel> relationships(const std::string &part) {
        std::map<std::string, Rel> out;
        std::string folder = common::paths::dirname(part);
        std::string base = common::paths::basename(part);
        // For "xl/workbook.xml" this is "xl/_rels/workbook.xml.rels"; an empty part name gives
        // "_rels/.rels", the relationships of the package itself.
        std::string rels = (folder.empty() ? "" : folder + "/") + "_rels/" + base + ".rels";
        auto member = find(rels);
        if (!member) return out;
        auto doc = common::xml::parse(zip_.read(*member));
        common::xml::for_each_element(doc, "Relationship", [&](const pugi::xml_node &rel) {
            // External targets are addresses outside the archive, not parts of it.
            if (std::string_view(rel.attribute("TargetMode").value()) == "External") return;
            std::string target = rel.attribute("Target").value();
            if (target.empty()) return;
            // A leading slash counts from the package root, anything else from the folder of the
            // part: "worksheets/sheet1.xml" in "xl/workbook.xml" becomes
            // "xl/worksheets/sheet1.xml".
            std::string resolved = target[0] == '/'
                                       ? target.substr(1)
                                       : common::paths::normpath(folder.empty() ? target : folder + "/" + target);
            std::string type = rel.attribute("Type").value();
            // The strict and transitional forms of the format use different type prefixes but the
            // same last segment, so comparing that segment covers both.
            auto slash = type.rfind('/');
            out[rel.attribute("Id").value()] =
                Rel{slash == std::string::npos ? type : type.substr(slash + 1), resolved};
        });
        return out;
    }

  private:
    common::zip::Reader zip_;
    std::unordered_map<std::string, std::string> by_lower_;
    std::vector<std::pair<std::string, std::string>> overrides_;
};

// Looks at direct children only and ignores namespace prefixes. Without a match it returns an
// empty node, which tests as false and whose children and attributes read as empty.
pugi::xml_node child_named(const pugi::xml_node &node, std::string_view name) {
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && common::xml::local_name(c) == name) return c;
    return {};
}

// Joins the text set directly in the node with that of its formatted runs, in document order: runs
// of "Q" and "1" give "Q1".
std::string rich_text(const pugi::xml_node &node) {
    std::string text;
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
        std::string_view name = common::xml::local_name(c);
        if (name == "t") {
            text += c.child_value();
        } else if (name == "r") {
            if (auto t = child_named(c, "t")) text += t.child_value();
        }
        // rPh (phonetic guides) are not cell text.
    }
    return text;
}

std::vector<std::string> read_shared_strings(Package &pkg, const std::optional<std::string> &member) {
    std::vector<std::string> out;
    if (!member) return out;
    auto doc = common::xml::parse(pkg.read(*member));
    // Every item adds an entry, even an empty one, because cells refer to strings by position.
    common::xml::for_each_element(doc, "si", [&](const pugi::xml_node &si) { out.push_back(rich_text(si)); });
    return out;
}

// Per cell style index: whether its number format is a date format.
std::vector<bool> read_date_styles(Package &pkg, const std::optional<std::string> &member) {
    std::vector<bool> out;
    if (!member) return out;
    auto doc = common::xml::parse(pkg.read(*member));
    std::map<long, bool> custom;
    common::xml::for_each_element(doc, "numFmt", [&](const pugi::xml_node &f) {
        // An entry without an id goes under -1, away from the valid ids.
        custom[f.attribute("numFmtId").as_int(-1)] = is_date_format_code(f.attribute("formatCode").value());
    });
    pugi::xml_node xfs;
    // Cell style indexes count the xf entries of cellXfs alone; the styles part holds xf entries
    // in other lists too, so searching the whole document for them would shift every index.
    common::xml::for_each_element(doc, "cellXfs", [&](const pugi::xml_node &n) {
        if (!xfs) xfs = n;
    });
    for (pugi::xml_node xf = xfs.first_child(); xf; xf = xf.next_sibling()) {
        if (common::xml::local_name(xf) != "xf") continue;
        long id = xf.attribute("numFmtId").as_int(0);
        auto it = custom.find(id);
        // A format defined in the file wins over the built-in meaning of its id. Each xf adds
        // exactly one entry, keeping positions equal to style indexes.
        out.push_back(it != custom.end() ? it->second : is_builtin_date_format(id));
    }
    return out;
}

// "BC12" -> 54 (0-based column); -1 when there are no letters or the column
// lies beyond the widest sheet.
long column_of(std::string_view ref) {
    long col = 0;
    size_t i = 0;
    for (; i < ref.size(); ++i) {
        char c = ref[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c < 'A' || c > 'Z') break;
        // Letters are digits of base 26 with A as 1: "BC" gives 2, then 2 * 26 + 3 = 55, and 54
        // once made 0-based. Testing the bound at every letter keeps a long run of letters from
        // overflowing.
        col = col * 26 + (c - 'A' + 1);
        if (col > static_cast<long>(MAX_COLUMN)) return -1;
    }
    return i == 0 ? -1 : col - 1;
}

// What the cells of a sheet need from the rest of the workbook. It holds references, so the
// strings, styles and budget have to outlive it.
struct SheetContext {
    const std::vector<std::string> &strings;
    const std::vector<bool> &date_styles;
    bool date1904 = false;
    CellBudget &budget;
};

// The cell's type attribute decides how its v text is read; without a type, or with one not listed
// here, the text is tried as a number.
Cell cell_value(const pugi::xml_node &c, const SheetContext &ctx) {
    std::string_view type = c.attribute("t").value();
    pugi::xml_node v = child_named(c, "v");
    std::string_view text = v ? v.child_value() : "";
    // Inline text sits in its own child and not in v, so this case has to come before the test for
    // a missing v.
    if (type == "inlineStr") {
        pugi::xml_node is = child_named(c, "is");
        return is ? Cell(rich_text(is)) : Cell(Missing{});
    }
    if (!v) return Missing{};
    if (type == "s") {
        auto index = common::text::try_parse_int(text);
        // An index that is malformed or outside the string table gives a missing cell, not an
        // error.
        if (index && *index >= 0 && static_cast<size_t>(*index) < ctx.strings.size()) return ctx.strings[*index];
        return Missing{};
    }
    if (type == "str") return std::string(text);
    if (type == "b") return xml_true(common::text::strip(text));
    // Error results such as #N/A count as no value.
    if (type == "e") return Missing{};
    if (type == "d") {
        try {
            return dt::fromisoformat(common::text::strip(text));
        } catch (const common::Error &) {
            return std::string(text);
        }
    }
    auto number = parse_number(text);
    // Text that is no number is kept as it stands, so nothing the cell shows is lost.
    if (!number) return std::string(text);
    // A cell without a style uses style 0. Dates are stored as plain numbers, so only the style
    // tells them apart: 44197 is 2021-01-01 under a date format and the integer 44197 otherwise.
    long style = c.attribute("s").as_int(0);
    if (style >= 0 && static_cast<size_t>(style) < ctx.date_styles.size() && ctx.date_styles[style])
        return date_cell(*number, ctx.date1904);
    return number_cell(*number);
}

// Fills `sheet` with the rows that hold values, in ascending order, and notes its hidden rows. A
// sheet without sheetData stays empty.
void read_sheet_part(Package &pkg, const std::string &member, SheetData &sheet, const SheetContext &ctx) {
    auto doc = common::xml::parse(pkg.read(member));
    pugi::xml_node data;
    common::xml::for_each_element(doc, "sheetData", [&](const pugi::xml_node &n) {
        if (!data) data = n;
    });
    uint32_t row_number = 0;
    for (pugi::xml_node row = data.first_child(); row; row = row.next_sibling()) {
        if (common::xml::local_name(row) != "row") continue;
        long r = row.attribute("r").as_llong(0);
        // A row without a number follows the one before it. The clamp comes before the cast, so
        // that 5000000000 becomes 1048577 and is refused below instead of wrapping to a small
        // valid number.
        row_number = r > 0 ? static_cast<uint32_t>(std::min<long>(r, MAX_ROW + 1)) : row_number + 1;
        if (row_number > MAX_ROW) throw common::ValueError("row number beyond the sheet's last row");
        // Noted before the cells are read, so hidden rows without any values are listed too. A
        // height of 0 hides a row just as the flag does.
        if (xml_true(row.attribute("hidden").value())) sheet.hidden_rows.insert(row_number);
        if (auto ht = row.attribute("ht"); ht && parse_number(ht.value()) == 0.0) sheet.hidden_rows.insert(row_number);
        SheetRow out{row_number, {}};
        long column = -1;
        for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
            if (common::xml::local_name(c) != "c") continue;
            pugi::xml_attribute ref = c.attribute("r");
            // A cell without a reference sits right after the previous one. A cell skipped for its
            // column does not move that position.
            long col = ref ? column_of(ref.value()) : column + 1;
            if (col < 0 || col >= static_cast<long>(MAX_COLUMN)) continue;
            column = col;
            Cell value = cell_value(c, ctx);
            // Missing cells are neither stored nor charged to the budget.
            if (common::table::is_missing(value)) continue;
            ctx.budget.take(value);
            if (!out.cells.empty() && out.cells.back().column >= static_cast<uint32_t>(col)) {
                // Cells out of order: keep the columns sorted, the later value winning.
                auto it = std::lower_bound(out.cells.begin(), out.cells.end(), static_cast<uint32_t>(col),
                                           [](const SheetCell &a, uint32_t k) { return a.column < k; });
                if (it != out.cells.end() && it->column == static_cast<uint32_t>(col))
                    it->value = std::move(value);
                else
                    out.cells.insert(it, SheetCell{static_cast<uint32_t>(col), std::move(value)});
                continue;
            }
            out.cells.push_back(SheetCell{static_cast<uint32_t>(col), std::move(value)});
        }
        if (out.cells.empty()) continue;
        // Rows out of order are put in their place. A repeated row number replaces the earlier row
        // as a whole, unlike repeated cells, which are merged one by one.
        if (!sheet.rows.empty() && sheet.rows.back().number >= row_number) {
            auto it = std::lower_bound(sheet.rows.begin(), sheet.rows.end(), row_number,
                                       [](const SheetRow &a, uint32_t k) { return a.number < k; });
            if (it != sheet.rows.end() && it->number == row_number)
                *it = std::move(out);
            else
                sheet.rows.insert(it, std::move(out));
            continue;
        }
        sheet.rows.push_back(std::move(out));
    }
}

std::string header_label_text(const Cell &c) { return common::table::str(c); }

// A package without a workbook part: its numbered worksheets in number order,
// named as a new workbook names them.
Workbook bare_worksheets(Package &pkg, const WorkbookLimits &limits) {
    // Pairs of sheet number and member name: "xl/worksheets/sheet2.xml" gives 2 and later the name
    // "Sheet2".
    std::vector<std::pair<long, std::string>> found;
    for (const auto &name : pkg.names()) {
        std::string lower = common::text::ascii_lower(name);
        const std::string prefix = "xl/worksheets/sheet";
        if (!common::text::starts_with(lower, prefix) || !common::text::ends_with(lower, ".xml")) continue;
        std::string digits = lower.substr(prefix.size(), lower.size() - prefix.size() - 4);
        // At most six digits are taken, so stol below cannot overflow.
        if (digits.empty() || digits.size() > 6 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) continue;
        found.emplace_back(std::stol(digits), name);
    }
    if (found.empty()) throw common::KeyError("There is no item named 'xl/workbook.xml' in the archive");
    if (found.size() > limits.max_sheets) throw common::ValueError("workbook holds too many sheets");
    // Sorting by number puts sheet 10 after sheet 2, whatever the order in the archive.
    std::sort(found.begin(), found.end());
    auto strings_part = pkg.part_by_type(".sharedStrings+xml");
    if (!strings_part) strings_part = pkg.find("xl/sharedStrings.xml");
    auto styles_part = pkg.part_by_type(".styles+xml");
    if (!styles_part) styles_part = pkg.find("xl/styles.xml");
    const auto strings = read_shared_strings(pkg, strings_part);
    const auto date_styles = read_date_styles(pkg, styles_part);
    CellBudget budget(limits);
    // The 1904 flag is stored in the workbook part, which this package lacks, so dates are read in
    // the 1900 system.
    SheetContext ctx{strings, date_styles, false, budget};
    Workbook out;
    for (const auto &[number, member] : found) {
        SheetData sheet;
        sheet.name = "Sheet" + std::to_string(number);
        read_sheet_part(pkg, member, sheet, ctx);
        out.sheets.push_back(std::move(sheet));
    }
    return out;
}

}  // namespace

bool is_ole2_file(const std::string &path) {
    static const unsigned char SIGNATURE[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    // Non-blocking, and only a regular file is looked at: a pipe never stalls the probe.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    // A file that cannot be opened is simply no match, which sends read_workbook to the XLSX
    // reader.
    if (fd < 0) return false;
    struct stat st {};
    unsigned char head[8] = {};
    // A file shorter than eight bytes fails the read count and is no match.
    bool match = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::read(fd, head, sizeof head) == 8 &&
                 std::memcmp(head, SIGNATURE, sizeof head) == 0;
    ::close(fd);
    return match;
}

Workbook read_xlsx_workbook(const std::string &path, const WorkbookLimits &limits) {
    Package pkg(path);
    std::optional<std::string> book_part;
    // The package's own relationships name the workbook part. The content types and then the usual
    // name are tried only when they lead nowhere, since a workbook may be stored under another
    // name.
    for (const auto &[id, rel] : pkg.relationships(""))
        if (rel.type == "officeDocument" && pkg.find(rel.target)) book_part = pkg.find(rel.target);
    if (!book_part) book_part = pkg.part_by_type(".sheet.main+xml");
    if (!book_part) book_part = pkg.part_by_type(".sheet.macroEnabled.main+xml");
    if (!book_part) book_part = pkg.part_by_type(".template.main+xml");
    if (!book_part) book_part = pkg.find("xl/workbook.xml");
    if (!book_part) return bare_worksheets(pkg, limits);

    auto rels = pkg.relationships(*book_part);
    std::optional<std::string> strings_part, styles_part;
    for (const auto &[id, rel] : rels) {
        if (rel.type == "sharedStrings") strings_part = pkg.find(rel.target);
        if (rel.type == "styles") styles_part = pkg.find(rel.target);
    }
    // The workbook's relationships come first, then the content type, then the usual name. If none
    // leads to a part, the list is empty: string cells turn out missing and no cell is read as a
    // date.
    if (!strings_part) strings_part = pkg.part_by_type(".sharedStrings+xml");
    if (!strings_part) strings_part = pkg.find("xl/sharedStrings.xml");
    if (!styles_part) styles_part = pkg.part_by_type(".styles+xml");
    if (!styles_part) styles_part = pkg.find("xl/styles.xml");

    auto book = common::xml::parse(pkg.read(*book_part));
    bool date1904 = false;
    common::xml::for_each_element(
        book, "workbookPr", [&](const pugi::xml_node &n) { date1904 = xml_true(n.attribute("date1904").value()); });
    const auto strings = read_shared_strings(pkg, strings_part);
    const auto date_styles = read_date_styles(pkg, styles_part);
    // One budget for all sheets, so many sheets cannot together pass the limits that one sheet has
    // to keep.
    CellBudget budget(limits);
    SheetContext ctx{strings, date_styles, date1904, budget};

    Workbook out;
    std::string error;
    common::xml::for_each_element(book, "sheet", [&](const pugi::xml_node &node) {
        auto it = rels.find(common::xml::prefixed_attribute(node, "id"));
        // Chart and dialog sheets hold no cells (a relationship without a type is taken as a worksheet).
        if (it != rels.end() && !it->second.type.empty() && it->second.type != "worksheet") return;
        // Checked before the sheet is parsed, so the sheet past the limit costs nothing.
        if (out.sheets.size() >= limits.max_sheets) throw common::ValueError("workbook holds too many sheets");
        SheetData sheet;
        sheet.name = node.attribute("name").value();
        if (auto state = node.attribute("state")) sheet.state = state.value();
        // A sheet whose relationship or part is absent is still added, with its name and no rows,
        // so the sheets keep their order.
        if (it != rels.end())
            if (auto member = pkg.find(it->second.target)) read_sheet_part(pkg, *member, sheet, ctx);
        out.sheets.push_back(std::move(sheet));
    });
    return out;
}

Workbook read_workbook(const std::string &path, const WorkbookLimits &limits) {
    // The content decides, not the extension: a package named ".xls" is still read as XLSX.
    return is_ole2_file(path) ? read_xls_workbook(path, limits) : read_xlsx_workbook(path, limits);
}

// Lays a sheet out with row 1 as the header and the rows from 2 on as data, without those in
// `drop_rows`. The rows have to be sorted by number, as the reader leaves them.
SheetTable sheet_table(const SheetData &sheet, const std::set<uint32_t> &drop_rows, size_t max_text_bytes) {
    SheetTable out;
    // Columns that hold a value anywhere; columns without any would be
    // dropped as empty by every reader of the table.
    std::set<uint32_t> used;
    // Dropped rows and the header count here as well, so dropping rows does not change the set of
    // columns.
    for (const auto &row : sheet.rows)
        for (const auto &c : row.cells) used.insert(c.column);
    if (used.empty()) return out;
    std::vector<uint32_t> columns(used.begin(), used.end());
    // Maps a sheet column to its place in the table: with values only in columns 0 and 5, column 5
    // becomes place 1.
    std::unordered_map<uint32_t, size_t> position;
    for (size_t i = 0; i < columns.size(); ++i) position[columns[i]] = i;

    // Rows without values are not stored, so the first stored row may be a later one; then it is
    // data and every label is made up.
    const SheetRow *header = !sheet.rows.empty() && sheet.rows.front().number == 1 ? &sheet.rows.front() : nullptr;
    std::vector<common::table::Cell> labels(columns.size());
    // The number is the sheet's own 0-based column, not the place in the table. A header cell with
    // empty text keeps this label.
    for (size_t i = 0; i < columns.size(); ++i) labels[i] = "Unnamed: " + std::to_string(columns[i]);
    if (header)
        for (const auto &c : header->cells)
            if (!common::table::is_empty_text(c.value)) labels[position[c.column]] = c.value;
    // Repeated labels are told apart by a counter, as table readers do.
    common::table::LabelNamer namer;
    for (auto &label : labels)
        if (auto renamed = namer.rename(header_label_text(label))) label = std::move(*renamed);

    uint32_t last_row = sheet.rows.empty() ? 0 : sheet.rows.back().number;
    // Goes by row numbers, not stored rows: with rows 1 and 4 stored and row 4 dropped, the empty
    // rows 2 and 3 still set has_rows, though the table gets no rows.
    for (uint32_t r = 2; r <= last_row && !out.has_rows; ++r)
        if (!drop_rows.count(r)) out.has_rows = true;

    // The table is laid out in full (every row one cell per column): what that
    // costs follows from the cells that exist, so it is checked before.
    std::vector<size_t> widths(columns.size(), 3);
    size_t kept = 0, text_bytes = 0;
    // Widths are counted in characters, while text_bytes counts bytes.
    for (size_t i = 0; i < columns.size(); ++i)
        widths[i] = std::max(widths[i], common::text::cp_len(header_label_text(labels[i])));
    for (const auto &row : sheet.rows) {
        if (row.number < 2 || drop_rows.count(row.number)) continue;
        ++kept;
        for (const auto &c : row.cells) {
            std::string text = common::table::str(c.value);
            text_bytes += text.size();
            size_t &w = widths[position[c.column]];
            w = std::max(w, common::text::cp_len(text));
        }
    }
    size_t width_sum = 0;
    for (size_t w : widths) width_sum += w;
    // A sparse sheet can grow a lot here: a thousand rows with one value each, all in different
    // columns, become a million cells.
    const double expanded = common::table::expanded_bytes(kept, columns.size(), width_sum, text_bytes);
    if (expanded > static_cast<double>(max_text_bytes))
        throw common::ValueError("sheet '" + sheet.name + "' would expand past the limit of " +
                                 std::to_string(max_text_bytes) + " bytes (MAX_TABLE_TEXT_BYTES)");

    std::vector<std::vector<common::table::Cell>> rows;
    rows.reserve(kept);
    for (const auto &row : sheet.rows) {
        // The same test as in the count above, so `kept` is exactly the number of rows added.
        if (row.number < 2 || drop_rows.count(row.number)) continue;
        // Gaps become empty text, so the finished rows hold no missing cells.
        std::vector<common::table::Cell> cells(columns.size(), std::string());
        for (const auto &c : row.cells) cells[position[c.column]] = c.value;
        rows.push_back(std::move(cells));
    }
    out.table = common::table::Table(std::move(labels), std::move(rows));
    return out;
}

// Gives one text per sheet, an empty one for a sheet without rows. Only stored cells are joined:
// values in columns A and C stand one tab apart, and rows without values leave no blank line.
// Hidden rows are included.
std::vector<std::string> workbook_texts(const Workbook &book) {
    std::vector<std::string> out;
    for (const auto &sheet : book.sheets) {
        std::vector<std::string> lines;
        for (const auto &row : sheet.rows) {
            std::vector<std::string> cells;
            for (const auto &c : row.cells) {
                // Spreadsheet spelling of truth values, as the text loaders have always shown them.
                if (const bool *b = std::get_if<bool>(&c.value))
                    cells.push_back(*b ? "TRUE" : "FALSE");
                else
                    cells.push_back(common::table::str(c.value));
            }
            lines.push_back(common::text::join(cells, "\t"));
        }
        out.push_back(common::text::join(lines, "\n"));
    }
    return out;
}

}  // namespace docmill::extract
