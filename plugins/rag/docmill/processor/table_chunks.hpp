// Spreadsheet and CSV files as table chunks: each visible sheet of a workbook,
// or a CSV file's table, cleaned of hidden rows (workbooks), empty rows and
// empty columns, relabelled where its header cell was empty, and made into one
// chunk record: a short Korean header over a Markdown pipe table. The result
// is a TableChunkSet {"chunks", "meta", "detailed_chunks"} or nothing, never
// an exception: expected failures are logged at info level, anything else at
// error level.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/table.hpp"

namespace docmill {

// Where the chunkers' log lines go (the module logger by default).
struct TableLog {
    std::function<void(const std::string &)> info;
    std::function<void(const std::string &)> warning;
    std::function<void(const std::string &)> error;
    static TableLog module_logger();
};

// The sheet table chunk record ("table_chunk"). Promotes the first row to the
// labels when the labels are 0..n-1, drops empty rows and columns, renders.
// common::TypeError when a metadata argument is not a map; common::ValueError
// for positional labels over no rows. The arguments are not changed.
common::Value create_table_chunk(const common::table::Table &table_df, const std::string &sheet_name,
                                 const common::Value &table_index, const common::Value &start_row,
                                 const common::Value &metadata, const common::Value &sheet_meta);

// The same for a CSV table ("csv_table_chunk", "[CSV 데이터]" header).
common::Value create_csv_table_chunk(const common::table::Table &table_df, const common::Value &table_index,
                                     const common::Value &start_row, const common::Value &metadata,
                                     const common::Value &sheet_meta);

// The chunk makers the chunkers call, replaceable so a failing maker can be shown.
using SheetChunkMaker =
    std::function<common::Value(const common::table::Table &, const std::string &sheet_name, int table_index,
                                int start_row, const common::Value &metadata, const common::Value &sheet_meta)>;
using CsvChunkMaker = std::function<common::Value(const common::table::Table &, int table_index, int start_row,
                                                  const common::Value &metadata, const common::Value &sheet_meta)>;

// A workbook (".xlsx", or ".xls" through the BIFF reader) as a TableChunkSet.
std::optional<common::Value> process_excel_chunks(const std::string &file_path, const TableLog &log,
                                                  const SheetChunkMaker &maker = {});

// A CSV file, decoded by the first of utf-8, cp949, euc-kr, latin-1 that reads
// it, as a TableChunkSet.
std::optional<common::Value> process_csv_chunks(const std::string &file_path, const TableLog &log,
                                                const CsvChunkMaker &maker = {});

// The CSV reader behind process_csv_chunks: the first record gives the labels
// ("Unnamed: <i>" for an empty one, repeats told apart as "a.1"), blank lines
// are skipped, a short line is padded with missing cells, and a column reads
// as integers or floats when every field of it parses so. common::ValueError
// for an empty input, a line with more fields than the header, or input
// beyond the caps.
common::table::Table read_csv_text(std::string_view text);

// A table that would expand past its cap once laid out.
struct TableTooLarge : common::ValueError {
    using common::ValueError::ValueError;
};

// The same file read for chunking: counts as read, then the table cleaned as
// the chunker cleans it (rows and columns holding no non-empty field left out,
// a short line's missing cells the empty text), built from the fields that
// exist, so a wide header over short lines costs nothing per header cell.
// TableTooLarge when the cleaned table would expand past `max_expanded_bytes`.
struct CsvTable {
    common::table::Table table;
    size_t total_rows = 0;     // data lines as read
    size_t total_columns = 0;  // header width
    size_t rows_with_data = 0;
};
CsvTable read_csv_table(std::string_view text, size_t max_expanded_bytes);

}  // namespace docmill
