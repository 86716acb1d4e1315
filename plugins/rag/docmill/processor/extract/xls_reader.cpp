// Legacy ".xls" workbooks: the BIFF records of the compound file's workbook
// stream ("Workbook" for BIFF8, "Book" for BIFF5, names matched without regard
// to case as the compound-file format has it). The globals give the sheet list
// with each sheet's state, the shared strings, the number formats and the
// date system; each sheet's substream gives its cells and hidden rows. A
// formula cell reads as its stored result, a string result coming from the
// STRING record that follows it. Every length is checked against its record.
#include <algorithm>
#include <cstring>
#include <map>

#include "common/codecs.hpp"
#include "common/errors.hpp"
#include "common/ole2_reader.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/processor/extract/workbook_reader.hpp"

namespace docmill::extract {

namespace {

using common::table::Cell;
using common::table::Missing;

constexpr uint16_t BIFF_FORMULA = 0x0006;
constexpr uint16_t BIFF_EOF = 0x000A;
constexpr uint16_t BIFF_FILEPASS = 0x002F;
constexpr uint16_t BIFF_DATEMODE = 0x0022;
constexpr uint16_t BIFF_CONTINUE = 0x003C;
constexpr uint16_t BIFF_CODEPAGE = 0x0042;
constexpr uint16_t BIFF_BOUNDSHEET = 0x0085;
constexpr uint16_t BIFF_MULRK = 0x00BD;
constexpr uint16_t BIFF_SST = 0x00FC;
constexpr uint16_t BIFF_LABELSST = 0x00FD;
constexpr uint16_t BIFF_RSTRING = 0x00D6;
constexpr uint16_t BIFF_XF = 0x00E0;
constexpr uint16_t BIFF_NUMBER = 0x0203;
constexpr uint16_t BIFF_LABEL = 0x0204;
constexpr uint16_t BIFF_BOOLERR = 0x0205;
constexpr uint16_t BIFF_STRING = 0x0207;
constexpr uint16_t BIFF_ROW = 0x0208;
constexpr uint16_t BIFF_RK = 0x027E;
constexpr uint16_t BIFF_FORMAT = 0x041E;
constexpr uint16_t BIFF_SHRFMLA = 0x04BC;
constexpr uint16_t BIFF_ARRAY = 0x0221;
constexpr uint16_t BIFF_TABLE = 0x0236;
constexpr uint16_t BIFF_BOF = 0x0809;

constexpr uint16_t BOF_WORKSHEET = 0x0010;
constexpr uint32_t MAX_SST_STRINGS = 4000000;

[[noreturn]] void damaged(const std::string &what) { throw common::ValueError("damaged .xls workbook: " + what); }

uint16_t u16(std::string_view b, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t u32(std::string_view b, size_t at) { return u16(b, at) | static_cast<uint32_t>(u16(b, at + 2)) << 16; }
double f64(std::string_view b, size_t at) {
    uint64_t bits = u32(b, at) | static_cast<uint64_t>(u32(b, at + 4)) << 32;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

struct Record {
    uint16_t type = 0;
    size_t offset = 0;                    // of the header within the stream
    std::vector<std::string_view> parts;  // the body, then the bodies of the CONTINUE records after it
};

// The records of the substream that begins at `at` (a BOF record), each with
// its CONTINUE records gathered, up to its EOF record. Substreams nested in it
// (a chart on a sheet) are passed over with their own BOF and EOF.
std::vector<Record> read_records(std::string_view stream, size_t at) {
    std::vector<Record> out;
    int depth = 0;
    while (at + 4 <= stream.size()) {
        uint16_t type = u16(stream, at);
        size_t len = u16(stream, at + 2);
        if (at + 4 + len > stream.size()) damaged("a record runs past the end of the stream");
        std::string_view body = stream.substr(at + 4, len);
        at += 4 + len;
        if (type == BIFF_BOF && ++depth > 1) continue;
        if (type == BIFF_EOF && --depth <= 0) break;
        if (depth > 1) continue;
        if (type == BIFF_CONTINUE && !out.empty())
            out.back().parts.push_back(body);
        else
            out.push_back(Record{type, at - 4 - len, {body}});
    }
    return out;
}

// Reads a record's body across its CONTINUE parts. A string's characters that
// run into the next part go on after a fresh option byte there (whether the
// rest is stored one or two bytes a character).
class Reader {
  public:
    explicit Reader(const Record &r) : parts_(r.parts) {}

    size_t left_in_part() const { return part_ < parts_.size() ? parts_[part_].size() - at_ : 0; }

    uint8_t byte() {
        next_part_if_done();
        if (left_in_part() == 0) damaged("a record is shorter than its contents");
        return static_cast<uint8_t>(parts_[part_][at_++]);
    }
    uint16_t u16le() { return static_cast<uint16_t>(byte() | byte() << 8); }
    uint32_t u32le() { return u16le() | static_cast<uint32_t>(u16le()) << 16; }
    void skip(size_t n) {
        while (n > 0) {
            next_part_if_done();
            size_t take = std::min(n, left_in_part());
            if (take == 0) damaged("a record is shorter than its contents");
            at_ += take;
            n -= take;
        }
    }

    // `count` characters, one byte each (Latin-1) or two (UTF-16LE) as `wide` says.
    std::string chars(size_t count, bool wide) {
        std::u16string units;
        units.reserve(std::min<size_t>(count, 1 << 16));
        while (units.size() < count) {
            if (left_in_part() == 0) {
                if (part_ + 1 >= parts_.size()) damaged("a string runs past its record");
                ++part_;
                at_ = 0;
                wide = (byte() & 1) != 0;
            }
            size_t step = wide ? 2 : 1;
            size_t n = std::min(count - units.size(), left_in_part() / step);
            if (n == 0) damaged("a character is split between records");
            std::string_view p = parts_[part_];
            for (size_t i = 0; i < n; ++i, at_ += step)
                units.push_back(wide ? u16(p, at_) : static_cast<unsigned char>(p[at_]));
        }
        return utf16_to_utf8(units);
    }

    // An XLUnicodeRichExtendedString (shared strings, labels): length,
    // options, run and phonetic sizes, characters, then runs and phonetics skipped.
    std::string unicode_string(bool long_length) {
        size_t count = long_length ? u16le() : byte();
        uint8_t flags = byte();
        size_t runs = (flags & 0x08) ? u16le() : 0;
        size_t ext = (flags & 0x04) ? u32le() : 0;
        std::string text = chars(count, flags & 0x01);
        skip(runs * 4);
        skip(ext);
        return text;
    }

  private:
    void next_part_if_done() {
        while (part_ < parts_.size() && at_ == parts_[part_].size() && part_ + 1 < parts_.size()) {
            ++part_;
            at_ = 0;
        }
    }
    static std::string utf16_to_utf8(const std::u16string &units) {
        std::string out;
        for (size_t i = 0; i < units.size(); ++i) {
            uint32_t c = units[i];
            if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
                common::text::append_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00));
                ++i;
                continue;
            }
            common::text::append_utf8(out, c >= 0xD800 && c < 0xE000 ? 0xFFFD : c);
        }
        return out;
    }

    const std::vector<std::string_view> &parts_;
    size_t part_ = 0;
    size_t at_ = 0;
};

struct Globals {
    bool biff8 = true;
    bool date1904 = false;
    std::string codepage = "cp1252";  // BIFF5's byte strings
    std::vector<std::string> strings;
    std::map<uint16_t, bool> custom_date_formats;
    std::vector<uint16_t> xf_formats;
    struct Sheet {
        std::string name;
        std::string state;
        uint32_t offset;
    };
    std::vector<Sheet> sheets;
};

std::string codepage_name(uint16_t cp) {
    switch (cp) {
        case 949:
            return "cp949";
        case 367:
            return "ascii";
        case 28591:
            return "latin-1";
        default:
            return "cp1252";
    }
}

// A BIFF5 byte string in the workbook's code page.
std::string byte_string(Reader &r, size_t count, const Globals &g) {
    std::string raw;
    raw.reserve(count);
    for (size_t i = 0; i < count; ++i) raw += static_cast<char>(r.byte());
    return common::codecs::decode(raw, g.codepage, common::codecs::Errors::REPLACE);
}

// A label's text: BIFF8 XLUnicodeString, BIFF5 byte string.
std::string label_text(Reader &r, const Globals &g) {
    if (g.biff8) return r.unicode_string(true);
    return byte_string(r, r.u16le(), g);
}

Globals read_globals(std::string_view stream, const WorkbookLimits &limits) {
    if (stream.size() < 8 || u16(stream, 0) != BIFF_BOF) throw common::ValueError("not a BIFF workbook stream");
    Globals g;
    for (const auto &rec : read_records(stream, 0)) {
        Reader r(rec);
        switch (rec.type) {
            case BIFF_BOF: {
                uint16_t version = r.u16le();
                g.biff8 = version == 0x0600;
                if (!g.biff8 && version != 0x0500) throw common::ValueError("unsupported BIFF version");
                break;
            }
            case BIFF_FILEPASS:
                throw common::ValueError("encrypted .xls workbook (a password protects it)");
            case BIFF_CODEPAGE:
                g.codepage = codepage_name(r.u16le());
                break;
            case BIFF_DATEMODE:
                g.date1904 = r.u16le() == 1;
                break;
            case BIFF_BOUNDSHEET: {
                if (g.sheets.size() >= limits.max_sheets) throw common::ValueError("workbook holds too many sheets");
                uint32_t offset = r.u32le();
                uint8_t state = r.byte() & 0x03;
                uint8_t kind = r.byte();
                size_t count = r.byte();
                std::string name = g.biff8 ? [&] {
                    uint8_t flags = r.byte();
                    return r.chars(count, flags & 0x01);
                }()
                                           : byte_string(r, count, g);
                // Chart, macro and module sheets hold no cells.
                if (kind != 0) break;
                g.sheets.push_back({std::move(name),
                                    state == 0   ? "visible"
                                    : state == 1 ? "hidden"
                                                 : "veryHidden",
                                    offset});
                break;
            }
            case BIFF_SST: {
                r.u32le();  // total uses
                uint32_t unique = r.u32le();
                if (unique > MAX_SST_STRINGS) damaged("shared string table is too large");
                g.strings.reserve(std::min<uint32_t>(unique, 65536));
                for (uint32_t i = 0; i < unique; ++i) g.strings.push_back(r.unicode_string(true));
                break;
            }
            case BIFF_FORMAT: {
                uint16_t id = r.u16le();
                g.custom_date_formats[id] =
                    is_date_format_code(g.biff8 ? r.unicode_string(true) : byte_string(r, r.byte(), g));
                break;
            }
            case BIFF_XF: {
                r.u16le();  // font
                g.xf_formats.push_back(r.u16le());
                break;
            }
            default:
                break;
        }
    }
    return g;
}

bool is_date_xf(const Globals &g, uint16_t xf) {
    if (xf >= g.xf_formats.size()) return false;
    uint16_t id = g.xf_formats[xf];
    auto it = g.custom_date_formats.find(id);
    return it != g.custom_date_formats.end() ? it->second : is_builtin_date_format(id);
}

Cell number_value(double v, uint16_t xf, const Globals &g) {
    return is_date_xf(g, xf) ? date_cell(v, g.date1904) : number_cell(v);
}

// RK: a 30-bit integer or the top of a double, possibly divided by 100.
double rk_value(uint32_t rk) {
    double v;
    if (rk & 0x02) {
        v = static_cast<double>(static_cast<int32_t>(rk) >> 2);
    } else {
        uint64_t bits = static_cast<uint64_t>(rk & 0xFFFFFFFCu) << 32;
        std::memcpy(&v, &bits, sizeof v);
    }
    return (rk & 0x01) ? v / 100.0 : v;
}

struct Placed {
    uint32_t row;
    uint32_t column;
    Cell value;
};

void read_sheet(std::string_view stream, const Globals &g, const Globals::Sheet &meta, SheetData &sheet,
                CellBudget &budget) {
    if (meta.offset + 8 > stream.size() || u16(stream, meta.offset) != BIFF_BOF)
        damaged("sheet '" + meta.name + "' does not start where the sheet list says");
    std::vector<Placed> cells;
    auto place = [&](uint32_t row, uint32_t column, Cell value) {
        if (common::table::is_missing(value)) return;
        budget.take(value);
        cells.push_back({row, column, std::move(value)});
    };
    bool first = true;
    std::optional<std::pair<uint32_t, uint32_t>> pending_string;  // a formula waiting for its STRING record
    for (const auto &rec : read_records(stream, meta.offset)) {
        Reader r(rec);
        if (first) {
            first = false;
            r.u16le();
            if (r.u16le() != BOF_WORKSHEET) return;  // a chart or macro sheet: no cells
            continue;
        }
        if (rec.type == BIFF_STRING) {
            if (pending_string) place(pending_string->first, pending_string->second, label_text(r, g));
            pending_string.reset();
            continue;
        }
        // A shared or array formula's own record may stand between a formula and its STRING.
        if (rec.type != BIFF_SHRFMLA && rec.type != BIFF_ARRAY && rec.type != BIFF_TABLE) pending_string.reset();
        switch (rec.type) {
            case BIFF_ROW: {
                uint16_t row = r.u16le();
                r.skip(10);
                if (r.u16le() & 0x0020) sheet.hidden_rows.insert(uint32_t{row} + 1);
                break;
            }
            case BIFF_LABELSST: {
                uint16_t row = r.u16le(), col = r.u16le();
                r.u16le();
                uint32_t index = r.u32le();
                if (index >= g.strings.size()) damaged("a cell names a shared string that is not there");
                place(row, col, g.strings[index]);
                break;
            }
            case BIFF_LABEL:
            case BIFF_RSTRING: {
                uint16_t row = r.u16le(), col = r.u16le();
                r.u16le();
                place(row, col, label_text(r, g));
                break;
            }
            case BIFF_NUMBER: {
                uint16_t row = r.u16le(), col = r.u16le(), xf = r.u16le();
                uint64_t lo = r.u32le(), hi = r.u32le();
                uint64_t bits = lo | hi << 32;
                double v;
                std::memcpy(&v, &bits, sizeof v);
                place(row, col, number_value(v, xf, g));
                break;
            }
            case BIFF_RK: {
                uint16_t row = r.u16le(), col = r.u16le(), xf = r.u16le();
                place(row, col, number_value(rk_value(r.u32le()), xf, g));
                break;
            }
            case BIFF_MULRK: {
                // row, first column, (xf, rk) pairs, last column
                std::string_view body = rec.parts.front();
                if (body.size() < 6 || (body.size() - 6) % 6 != 0) damaged("MULRK record of a wrong length");
                uint16_t row = u16(body, 0), col = u16(body, 2);
                size_t count = (body.size() - 6) / 6;
                if (u16(body, body.size() - 2) != col + count - 1) damaged("MULRK record of a wrong length");
                for (size_t i = 0; i < count; ++i)
                    place(row, static_cast<uint32_t>(col + i),
                          number_value(rk_value(u32(body, 4 + i * 6 + 2)), u16(body, 4 + i * 6), g));
                break;
            }
            case BIFF_BOOLERR: {
                uint16_t row = r.u16le(), col = r.u16le();
                r.u16le();
                uint8_t value = r.byte();
                if (r.byte() == 0) place(row, col, value != 0);  // an error code holds no value
                break;
            }
            case BIFF_FORMULA: {
                uint16_t row = r.u16le(), col = r.u16le(), xf = r.u16le();
                std::string_view body = rec.parts.front();
                if (body.size() < 14) damaged("FORMULA record too short");
                if (u16(body, 12) != 0xFFFF) {
                    place(row, col, number_value(f64(body, 6), xf, g));
                    break;
                }
                switch (static_cast<unsigned char>(body[6])) {
                    case 0:  // text, in the STRING record that follows
                        pending_string = std::make_pair(uint32_t{row}, uint32_t{col});
                        break;
                    case 1:
                        place(row, col, body[8] != 0);
                        break;
                    default:  // an error, or the empty text
                        break;
                }
                break;
            }
            default:
                break;
        }
    }
    // Cells in row and column order, a later record for the same cell winning.
    std::stable_sort(cells.begin(), cells.end(), [](const Placed &a, const Placed &b) {
        return a.row != b.row ? a.row < b.row : a.column < b.column;
    });
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i + 1 < cells.size() && cells[i + 1].row == cells[i].row && cells[i + 1].column == cells[i].column)
            continue;
        uint32_t number = cells[i].row + 1;
        if (sheet.rows.empty() || sheet.rows.back().number != number) sheet.rows.push_back(SheetRow{number, {}});
        sheet.rows.back().cells.push_back(SheetCell{cells[i].column, std::move(cells[i].value)});
    }
}

// The workbook stream, found without regard to the case of its name.
std::string workbook_stream(const common::ole2::Reader &ole) {
    for (const char *wanted : {"workbook", "book"})
        for (const auto &name : ole.names())
            if (common::text::ascii_lower(name) == wanted) return ole.read(name);
    if (ole.has("EncryptedPackage")) throw common::ValueError("encrypted .xls workbook (a password protects it)");
    throw common::ValueError("not an .xls workbook: no Workbook stream");
}

}  // namespace

Workbook read_xls_workbook(const std::string &path, const WorkbookLimits &limits) {
    common::ole2::Reader ole(path);
    const std::string stream = workbook_stream(ole);
    Globals g = read_globals(stream, limits);
    CellBudget budget(limits);
    Workbook out;
    for (const auto &meta : g.sheets) {
        SheetData sheet;
        sheet.name = meta.name;
        sheet.state = meta.state;
        read_sheet(stream, g, meta, sheet, budget);
        out.sheets.push_back(std::move(sheet));
    }
    return out;
}

}  // namespace docmill::extract
