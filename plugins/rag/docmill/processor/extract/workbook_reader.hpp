// Workbooks read into typed cells: XLSX packages (parts found through the
// package's relationships and content types, names matched without regard to
// case) and legacy BIFF ".xls" files (BIFF8, and BIFF5's "Book" stream) read
// record by record from the compound file. Cells are kept sparsely, so a lone
// cell far to the right or far down costs one cell, and every count read from
// the file is capped, as is the text the cells may expand to (one long shared
// string can stand in a hundred thousand cells). Numbers read as integers when
// they are whole and otherwise as the shortest float that reads back; numbers
// under a date format read as date-times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/table.hpp"

namespace docmill::extract {

struct SheetCell {
    uint32_t column = 0;  // 0-based
    common::table::Cell value;
};

struct SheetRow {
    uint32_t number = 0;           // 1-based sheet row
    std::vector<SheetCell> cells;  // ascending columns, each holding a value
};

struct SheetData {
    std::string name;
    std::string state = "visible";   // "visible", "hidden" or "veryHidden" as stored
    std::vector<SheetRow> rows;      // ascending, only rows that hold a value
    std::set<uint32_t> hidden_rows;  // rows marked hidden or zero high
};

struct Workbook {
    std::vector<SheetData> sheets;  // worksheets in workbook order
};

struct WorkbookLimits {
    size_t max_sheets = 1000;
    size_t max_cells = 2000000;                 // values kept over the whole workbook
    size_t max_text_bytes = size_t{512} << 20;  // text of the kept cells, and of a sheet's table laid out
};

// The limits with the text cap taken from the deployment setting
// MAX_TABLE_TEXT_BYTES (the default above when it is absent or not a number).
WorkbookLimits workbook_limits_from_settings();

// What is left of a workbook's caps while its cells are read.
struct CellBudget {
    size_t cells_left;
    size_t text_left;
    size_t text_limit;
    explicit CellBudget(const WorkbookLimits &l)
        : cells_left(l.max_cells), text_left(l.max_text_bytes), text_limit(l.max_text_bytes) {}
    // Counts one kept value; common::ValueError past either cap.
    void take(const common::table::Cell &value);
};

// Cell values shared by the package and BIFF readers: whole numbers as
// integers, a serial under a date format as a date-time (a serial below one
// day, in the 1900 system, as its time-of-day text).
common::table::Cell number_cell(double v);
common::table::Cell date_cell(double serial, bool date1904);
bool is_date_format_code(std::string_view code);
bool is_builtin_date_format(long id);

// common::ValueError for a file that is no XLSX package or breaks a cap;
// common::OSError when it cannot be opened.
Workbook read_xlsx_workbook(const std::string &path, const WorkbookLimits &limits = {});
// A BIFF workbook (".xls"): sheet states from the sheet list, hidden rows
// from the row records. common::ValueError for a file that is no workbook, is
// encrypted or damaged, or breaks a cap; common::OSError when it cannot be read.
Workbook read_xls_workbook(const std::string &path, const WorkbookLimits &limits = {});
// Whether the file begins with the OLE2 compound-file signature.
bool is_ole2_file(const std::string &path);
// Either reader, chosen by the file's signature.
Workbook read_workbook(const std::string &path, const WorkbookLimits &limits = {});

// A sheet as a table library reads it with the first row as header: labels
// from sheet row 1 ("Unnamed: <column>" for an empty header cell, repeated
// texts told apart as "a.1", "a.2"), every later row a table row. Rows whose
// number is in `drop_rows` are left out; so are rows holding no value, which
// the table chunkers would drop as empty anyway. `has_rows` tells whether the
// table as read (empty rows included, dropped rows not) had any row at all.
struct SheetTable {
    common::table::Table table;
    bool has_rows = false;
};
// common::ValueError when the table would expand past `max_text_bytes`.
SheetTable sheet_table(const SheetData &sheet, const std::set<uint32_t> &drop_rows,
                       size_t max_text_bytes = WorkbookLimits{}.max_text_bytes);

// One text per sheet: a line per row holding a value, its cells' texts in
// column order separated by tabs (gaps are not padded out); truth values read
// TRUE and FALSE.
std::vector<std::string> workbook_texts(const Workbook &book);

}  // namespace docmill::extract
