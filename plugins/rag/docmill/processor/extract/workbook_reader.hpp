// Workbooks read into typed cells: XLSX packages (parts found through the
// package's relationships and content types, names matched without regard to
// case) and legacy BIFF ".xls" files through libfreexl. Cells are kept
// sparsely, so a lone cell far to the right or far down costs one cell, and
// every count read from the file is capped. Numbers read as integers when
// they are whole and otherwise as the shortest float that reads back; numbers
// under a date format read as date-times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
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
    size_t max_cells = 2000000;  // values kept over the whole workbook
};

// common::ValueError for a file that is no XLSX package or breaks a cap;
// common::OSError when it cannot be opened.
Workbook read_xlsx_workbook(const std::string &path, const WorkbookLimits &limits = {});
// A BIFF workbook (".xls"); sheet states are not read (every sheet "visible"),
// nor are hidden rows. common::ValueError when libfreexl refuses the file.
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
SheetTable sheet_table(const SheetData &sheet, const std::set<uint32_t> &drop_rows);

// One text per sheet: a line per row holding a value, its cells' texts in
// column order separated by tabs (gaps are not padded out); truth values read
// TRUE and FALSE.
std::vector<std::string> workbook_texts(const Workbook &book);

}  // namespace docmill::extract
