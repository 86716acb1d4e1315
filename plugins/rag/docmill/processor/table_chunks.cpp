/*
 * Turns workbooks and CSV text into cleaned tables and renders each table as one chunk record with
 * merged metadata. A CSV goes through decoding, splitting into records, typing of columns and a
 * size check before any cell is built; a workbook goes through the choice of sheets and the
 * removal of hidden and empty rows. Both paths then relabel unnamed columns, call a chunk maker
 * and wrap the records with chunk_set. Relabelling has to follow the cleaning, because the new
 * names count the columns that are left. The two process functions turn exceptions into a log line
 * and an empty result, while the readers and makers below them throw.
 */
#include "plugins/rag/docmill/processor/table_chunks.hpp"

#include "common/codecs.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/processor/extract/loaders.hpp"
#include "plugins/rag/docmill/processor/extract/workbook_reader.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill {

namespace {

using common::Value;
using common::table::Cell;
using common::table::Table;

// 256 MiB, that is 268435456 bytes. process_csv_chunks checks this cap before decoding, and
// csv_records checks the other three while it splits the text.
constexpr size_t CSV_MAX_BYTES = size_t{256} << 20;
constexpr size_t CSV_MAX_ROWS = 2000000;
constexpr size_t CSV_MAX_COLUMNS = 16384;
constexpr size_t CSV_MAX_CELLS = 5000000;

void require_map(const Value &v, const char *name) {
    if (!v.is_object())
        throw common::TypeError(std::string("'") + name + "' must be a mapping, not " +
                                (v.is_null() ? "NoneType" : v.type_name()));
}

// The shared steps of both chunk makers; `first_line` names the table.
Value make_chunk(const Table &table_df, const std::string &first_line, const char *type, const Value &table_index,
                 const Value &start_row, const Value &metadata, const Value &sheet_meta) {
    // Works on a copy, so the caller's table keeps its labels and rows.
    Table t = table_df;
    // Promotion comes before the empty rows leave, so the labels are taken from the first row as
    // it was handed in.
    if (t.has_positional_labels()) t.promote_first_row();
    t.drop_empty_rows();
    t.drop_empty_columns();

    std::vector<std::string> labels;
    for (const auto &l : t.labels()) labels.push_back(common::table::str(l));
    // For table index 1 of a CSV the text opens with "[CSV 데이터] - 테이블 1", then the start row, the
    // column labels, a blank line and the Markdown table.
    std::string content = first_line + common::py_str(table_index) + "\n" +
                          "시작 행 번호: " + common::py_str(start_row) + "\n" +
                          "열 정보: " + common::text::join(labels, ", ") + "\n\n" + t.to_markdown();

    require_map(metadata, "metadata");
    require_map(sheet_meta, "sheet_meta");
    Value merged = Value::object();
    // Later writes win: sheet_meta replaces equal keys of metadata, and the four keys set below
    // replace both. The row and column counts are those left after the cleaning above.
    for (const auto &[k, v] : metadata.items()) merged[k] = v;
    for (const auto &[k, v] : sheet_meta.items()) merged[k] = v;
    merged["table_index"] = table_index;
    merged["start_row"] = start_row;
    merged["num_rows"] = static_cast<int64_t>(t.num_rows());
    merged["num_columns"] = static_cast<int64_t>(t.num_columns());

    Value record = Value::object();
    record["content"] = std::move(content);
    record["type"] = type;
    record["metadata"] = std::move(merged);
    return record;
}

// Placeholder labels of empty header cells become "Column_<position>",
// counting the columns that are left.
void relabel_unnamed(Table &t) {
    // The number is the position among the remaining columns, from 1. If "a", "Unnamed: 1" and
    // "Unnamed: 2" lose their middle column, the last one becomes "Column_2". The text may stand
    // anywhere in the label.
    for (size_t i = 0; i < t.num_columns(); ++i)
        if (common::text::contains(common::table::str(t.labels()[i]), "Unnamed"))
            t.set_label(i, "Column_" + std::to_string(i + 1));
}

// Both callers clean the table first, so rows and columns here are the cleaned counts, unlike the
// totals in the CSV metadata.
Value sheet_meta_of(const std::string &name, const Table &t) {
    Value m = Value::object();
    m["sheet_name"] = name;
    m["rows"] = static_cast<int64_t>(t.num_rows());
    m["columns"] = static_cast<int64_t>(t.num_columns());
    m["has_header"] = true;
    return m;
}

Value chunk_set(std::vector<Value> records, const Value &meta) {
    Value set = Value::object();
    Value texts = Value::array();
    // The texts are copied out before the records are moved into "detailed_chunks" below. Entry i
    // of "chunks" is thus the content of entry i there.
    for (const auto &r : records) texts.push_back(r.at("content"));
    set["chunks"] = std::move(texts);
    set["meta"] = meta;
    set["detailed_chunks"] = Value(std::move(records));
    return set;
}

// ---- CSV parsing --------------------------------------------------------------

// Records of comma-separated fields with double-quote quoting; a field may span
// lines inside quotes. Lines with no characters at all are skipped.
std::vector<std::vector<std::string>> csv_records(std::string_view text) {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> fields;
    std::string field;
    size_t cells = 0;
    // line_has_content tells a blank line from a line with empty fields: a line holding just "" in
    // quotes gives one empty field, and a lone comma gives two.
    bool in_quotes = false, line_has_content = false;
    auto end_record = [&] {
        if (!line_has_content) return;
        fields.push_back(std::move(field));
        field.clear();
        // The header counts as a record and its fields count as cells. The caps are tested before
        // the record is stored, so records never holds more than CSV_MAX_ROWS entries.
        cells += fields.size();
        if (fields.size() > CSV_MAX_COLUMNS) throw common::ValueError("CSV line holds too many fields");
        if (records.size() >= CSV_MAX_ROWS || cells > CSV_MAX_CELLS)
            throw common::ValueError("CSV file holds more rows than can be read");
        records.push_back(std::move(fields));
        fields.clear();
        line_has_content = false;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_quotes) {
            if (c == '"') {
                // Inside quotes a doubled quote stands for one: "a""b" reads as a"b. The extra
                // step of i keeps the second quote from closing the field.
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    in_quotes = false;
                }
            } else {
                field += c;
            }
            // Commas and line breaks inside quotes end up here as plain text and never close a
            // field or a record.
            continue;
        }
        // A quote opens quoting in the middle of a field too, and text after the closing quote is
        // appended: "a"b reads as ab.
        if (c == '"') {
            in_quotes = true;
            line_has_content = true;
        } else if (c == ',') {
            fields.push_back(std::move(field));
            field.clear();
            line_has_content = true;
        } else if (c == '\n' || c == '\r') {
            // "\r\n" is consumed as one line end, and a lone "\r" ends a line as well.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            end_record();
        } else {
            field += c;
            line_has_content = true;
        }
    }
    // Stores a last line that has no line break after it, also when a quote is still open. After a
    // final line break there is no content and this does nothing.
    end_record();
    return records;
}

bool is_ascii_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<int64_t> csv_int(std::string_view s) {
    std::string_view d = s;
    if (!d.empty() && (d[0] == '-' || d[0] == '+')) d.remove_prefix(1);
    // Eighteen digits fit int64_t whatever they are, as its maximum has nineteen. A longer run is
    // refused here, and its column then falls back to FLOAT.
    if (!is_ascii_digits(d) || d.size() > 18) return std::nullopt;
    return common::text::try_parse_int(s);
}

// Checks the shape before parsing: "1.", ".5" and "-2e5" pass, while ".", "1e", "nan", "0x10" and
// a field with spaces do not.
std::optional<double> csv_float(std::string_view s) {
    std::string_view d = s;
    if (!d.empty() && (d[0] == '-' || d[0] == '+')) d.remove_prefix(1);
    // digits, at most one point, an optional exponent: nothing else reads as a number
    size_t i = 0, digits = 0;
    while (i < d.size() && d[i] >= '0' && d[i] <= '9') ++i, ++digits;
    if (i < d.size() && d[i] == '.') {
        ++i;
        while (i < d.size() && d[i] >= '0' && d[i] <= '9') ++i, ++digits;
    }
    // digits counts both sides of the point, so a lone "." or an empty field stops here.
    if (digits == 0) return std::nullopt;
    if (i < d.size() && (d[i] == 'e' || d[i] == 'E')) {
        ++i;
        if (i < d.size() && (d[i] == '+' || d[i] == '-')) ++i;
        if (i >= d.size() || !(d[i] >= '0' && d[i] <= '9')) return std::nullopt;
        while (i < d.size() && d[i] >= '0' && d[i] <= '9') ++i;
    }
    if (i != d.size()) return std::nullopt;
    return common::text::try_parse_float(s);
}

std::vector<Cell> unique_labels(const std::vector<std::string> &header) {
    std::vector<Cell> labels;
    common::table::LabelNamer namer;
    for (size_t i = 0; i < header.size(); ++i) {
        // The position counts from 0, so an empty second header cell becomes "Unnamed: 1".
        // relabel_unnamed later looks for this word, so the two must agree on it.
        std::string text = header[i].empty() ? "Unnamed: " + std::to_string(i) : header[i];
        labels.emplace_back(namer.rename(text).value_or(std::move(text)));
    }
    return labels;
}

}  // namespace

TableLog TableLog::module_logger() {
    TableLog log;
    log.info = [](const std::string &m) { logger().info(m); };
    log.warning = [](const std::string &m) { logger().warning(m); };
    log.error = [](const std::string &m) { logger().error(m); };
    return log;
}

Value create_table_chunk(const Table &table_df, const std::string &sheet_name, const Value &table_index,
                         const Value &start_row, const Value &metadata, const Value &sheet_meta) {
    return make_chunk(table_df, "[시트: " + sheet_name + "] - 테이블 ", "table_chunk", table_index, start_row, metadata,
                      sheet_meta);
}

Value create_csv_table_chunk(const Table &table_df, const Value &table_index, const Value &start_row,
                             const Value &metadata, const Value &sheet_meta) {
    return make_chunk(table_df, "[CSV 데이터] - 테이블 ", "csv_table_chunk", table_index, start_row, metadata,
                      sheet_meta);
}

namespace {

// Ordered from narrow to wide. A column starts as INT and only ever moves towards TEXT.
enum class CsvKind { INT, FLOAT, TEXT };

// labels and kinds have the same length, and no row is longer than that. Rows may be shorter, so
// check the row's size before indexing it by column.
struct CsvParsed {
    std::vector<Cell> labels;
    std::vector<std::vector<std::string>> rows;  // data lines, each as long as it was written
    std::vector<CsvKind> kinds;
};

// Records, labels and column kinds, each step over the fields that exist.
CsvParsed parse_csv(std::string_view text) {
    auto records = csv_records(text);
    // Text made up of blank lines alone ends here too, because csv_records skips them.
    if (records.empty()) throw common::ValueError("No columns to parse from file");
    CsvParsed out;
    out.labels = unique_labels(records.front());
    const size_t n = out.labels.size();
    // Moves everything after the header. The header record itself has already been read into the
    // labels.
    out.rows.assign(std::make_move_iterator(records.begin() + 1), std::make_move_iterator(records.end()));
    records.clear();
    for (size_t r = 0; r < out.rows.size(); ++r)
        if (out.rows[r].size() > n)
            throw common::ValueError("Error tokenizing data. C error: Expected " + std::to_string(n) +
                                     " fields in line " + std::to_string(r + 2) + ", saw " +
                                     std::to_string(out.rows[r].size()));
    // A column is numeric when every field present in it reads as a number.
    out.kinds.assign(n, CsvKind::INT);
    for (const auto &row : out.rows)
        for (size_t col = 0; col < row.size(); ++col) {
            CsvKind &k = out.kinds[col];
            // The two tests run in sequence, so one field can take a column from INT through FLOAT
            // to TEXT. "1" and "2.5" give FLOAT, and adding "abc" gives TEXT. An empty field that
            // was written also makes the column TEXT, while a field absent from a short line has
            // no say.
            if (k == CsvKind::INT && !csv_int(row[col])) k = CsvKind::FLOAT;
            if (k == CsvKind::FLOAT && !csv_float(row[col])) k = CsvKind::TEXT;
        }
    return out;
}

// The unchecked dereferences rely on kind coming from parse_csv over this same field. A column
// widened to FLOAT still reads its earlier integers, since their shape also passes csv_float. A
// TEXT field is moved out, so each field can be turned into a cell just once.
Cell csv_cell(std::string &field, CsvKind kind) {
    if (kind == CsvKind::INT) return *csv_int(field);
    if (kind == CsvKind::FLOAT) return *csv_float(field);
    return std::move(field);
}

}  // namespace

// Lays out every row at full header width and applies no expanded-size limit. Cells absent from
// short lines are Missing here, where read_csv_table uses empty text.
Table read_csv_text(std::string_view text) {
    CsvParsed p = parse_csv(text);
    const size_t n = p.labels.size();
    std::vector<std::vector<Cell>> rows;
    rows.reserve(p.rows.size());
    for (auto &row : p.rows) {
        std::vector<Cell> cells;
        cells.reserve(n);
        for (size_t col = 0; col < n; ++col)
            cells.push_back(col < row.size() ? csv_cell(row[col], p.kinds[col]) : Cell(common::table::Missing{}));
        rows.push_back(std::move(cells));
    }
    return Table(std::move(p.labels), std::move(rows));
}

CsvTable read_csv_table(std::string_view text, size_t max_expanded_bytes) {
    CsvParsed p = parse_csv(text);
    CsvTable out;
    // Taken before any row or column is left out, so the caller can report the size of the file as
    // read.
    out.total_rows = p.rows.size();
    out.total_columns = p.labels.size();
    // Rows holding a field that is not empty, and the columns such fields
    // stand in: every other row and column would leave in the cleaning, so
    // none is laid out, however wide the header.
    std::vector<size_t> kept_rows;
    std::vector<bool> used(p.labels.size(), false);
    for (size_t r = 0; r < p.rows.size(); ++r) {
        bool content = false;
        // One non-empty field marks both its column and its row. With header a,b,c and the lines
        // "1,," and ",,", only row 0 and column 0 are kept.
        for (size_t col = 0; col < p.rows[r].size(); ++col)
            if (!p.rows[r][col].empty()) used[col] = content = true;
        if (content) kept_rows.push_back(r);
    }
    std::vector<size_t> columns;
    for (size_t col = 0; col < used.size(); ++col)
        if (used[col]) columns.push_back(col);
    out.rows_with_data = kept_rows.size();

    size_t width_sum = 0, text_bytes = 0;
    for (size_t col : columns) {
        // Width is the longest label or field in code points, at least 3, while text_bytes adds up
        // field bytes. Label "id" over "7" and "1234" gives width 4 and 5 bytes.
        size_t width = std::max<size_t>(3, common::text::cp_len(common::table::str(p.labels[col])));
        for (size_t r : kept_rows)
            if (col < p.rows[r].size()) {
                text_bytes += p.rows[r][col].size();
                width = std::max(width, common::text::cp_len(p.rows[r][col]));
            }
        width_sum += width;
    }
    // The estimate is tested before any cell is built, so an oversized table is never laid out. A
    // result exactly at the limit passes.
    if (common::table::expanded_bytes(kept_rows.size(), columns.size(), width_sum, text_bytes) >
        static_cast<double>(max_expanded_bytes))
        throw TableTooLarge("CSV table would expand past the limit of " + std::to_string(max_expanded_bytes) +
                            " bytes (MAX_TABLE_TEXT_BYTES)");

    std::vector<Cell> labels;
    for (size_t col : columns) labels.push_back(p.labels[col]);
    std::vector<std::vector<Cell>> rows;
    rows.reserve(kept_rows.size());
    // Must come after the measuring above, because csv_cell moves the text fields out of p.rows.
    for (size_t r : kept_rows) {
        std::vector<Cell> cells;
        cells.reserve(columns.size());
        for (size_t col : columns)
            cells.push_back(col < p.rows[r].size() ? csv_cell(p.rows[r][col], p.kinds[col]) : Cell(std::string()));
        rows.push_back(std::move(cells));
    }
    out.table = Table(std::move(labels), std::move(rows));
    return out;
}

// Reads in two stages: the first try picks the sheets, and the second builds the chunks. If the
// first fails, the second reads the file again and takes all sheets; if that fails too, the result
// is nullopt.
std::optional<Value> process_excel_chunks(const std::string &file_path, const TableLog &log,
                                          const SheetChunkMaker &maker) {
    log.info("Processing Excel file: " + file_path);
    std::optional<extract::Workbook> probed;
    std::vector<std::string> to_read;
    const extract::WorkbookLimits limits = extract::workbook_limits_from_settings();
    try {
        // Both readers give sheet states and hidden rows, so a legacy ".xls"
        // workbook leaves its hidden sheets and rows out as a package does.
        probed = extract::read_workbook(file_path, limits);
        for (const auto &s : probed->sheets)
            if (s.state == "visible") to_read.push_back(s.name);
        // A workbook whose sheets are all hidden is read in full rather than giving nothing.
        if (to_read.empty())
            for (const auto &s : probed->sheets) to_read.push_back(s.name);
    } catch (const std::exception &e) {
        // Both are cleared so that a failure partway through leaves no half-made choice. An unset
        // probed and an empty to_read are what lead the code below to the full reading.
        probed.reset();
        to_read.clear();
        log.warning(std::string("XLSX reader로 시트 가시성 확인 실패, 전체 시트 로드로 폴백: ") + e.what());
    }
    // Used twice below: to reuse the workbook already read, and to decide whether its hidden rows
    // are left out.
    const bool opened = probed.has_value();
    try {
        extract::Workbook book = opened ? std::move(*probed) : extract::read_workbook(file_path, limits);
        // The sheets read, by name in the order asked (workbook order when all).
        std::vector<const extract::SheetData *> sheets;
        if (to_read.empty()) {
            for (const auto &s : book.sheets) sheets.push_back(&s);
        } else {
            for (const auto &name : to_read)
                for (const auto &s : book.sheets)
                    if (s.name == name) {
                        sheets.push_back(&s);
                        // Takes the first sheet of that name, so one requested name adds at most
                        // one sheet.
                        break;
                    }
        }
        Value metadata = Value::object();
        metadata["source_file_type"] = ".xlsx";
        // Counts the sheets chosen for reading, including those skipped further down for having no
        // data.
        metadata["total_sheets"] = static_cast<int64_t>(sheets.size());
        Value names = Value::array();
        for (const auto *s : sheets) names.push_back(s->name);
        metadata["sheet_names"] = std::move(names);

        std::vector<Value> records;
        for (const auto *sheet : sheets) {
            // Hidden rows are known only when the package reading opened the file.
            static const std::set<uint32_t> none;
            extract::SheetTable st =
                extract::sheet_table(*sheet, opened ? sheet->hidden_rows : none, limits.max_text_bytes);
            Table &t = st.table;
            if (!st.has_rows || t.num_columns() == 0) continue;
            // Rows go first, so a sheet without data is logged and skipped before its columns are
            // touched. Columns must go before relabel_unnamed, which numbers what is left.
            t.drop_empty_rows();
            if (t.num_rows() == 0) {
                log.info("시트 '" + sheet->name + "'는 실제 데이터가 없어 스킵합니다.");
                continue;
            }
            t.drop_empty_columns();
            relabel_unnamed(t);
            Value sheet_meta = sheet_meta_of(sheet->name, t);
            // Each sheet yields one record with table index 1 and start row 1. An exception from
            // the maker reaches the outer handler, and the records already made are dropped with
            // it.
            records.push_back(maker ? maker(t, sheet->name, 1, 1, metadata, sheet_meta)
                                    : create_table_chunk(t, sheet->name, 1, 1, metadata, sheet_meta));
        }
        if (records.empty()) {
            log.info("No valid chunks found in Excel file, returning None for fallback");
            return std::nullopt;
        }
        return chunk_set(std::move(records), metadata);
    } catch (const std::exception &e) {
        log.error(std::string("Excel processing error: ") + e.what());
        return std::nullopt;
    }
}

std::optional<Value> process_csv_chunks(const std::string &file_path, const TableLog &log, const CsvChunkMaker &maker) {
    log.info("Processing CSV file: " + file_path);
    try {
        std::optional<CsvTable> table;
        std::string bytes;
        // A failed read is kept and thrown again inside each encoding attempt. It is therefore
        // logged at info level like other failed attempts and ends in the "cannot be read" result,
        // not in the error handler.
        std::optional<std::string> read_error;
        try {
            bytes = extract::read_file_bytes(file_path);
            if (bytes.size() > CSV_MAX_BYTES) throw common::ValueError("CSV file is larger than can be read");
        } catch (const std::exception &e) {
            read_error = e.what();
        }
        const size_t max_expanded = extract::workbook_limits_from_settings().max_text_bytes;
        // latin-1 comes last because it gives every byte a character and would hide a better
        // match. A parse failure, such as a line with too many fields, also moves on to the next
        // encoding.
        for (const char *encoding : {"utf-8", "cp949", "euc-kr", "latin-1"}) {
            try {
                if (read_error) throw common::OSError(*read_error);
                std::string text = common::codecs::decode(bytes, encoding);
                // Removes the three-byte UTF-8 byte order mark, which would otherwise become part
                // of the first column label.
                if (std::string_view(encoding) == "utf-8" && common::text::starts_with(text, "\xEF\xBB\xBF"))
                    text.erase(0, 3);
                table = read_csv_table(text, max_expanded);
                log.info(std::string("CSV 파일을 ") + encoding + " 인코딩으로 읽기 성공");
                break;
            } catch (const common::UnicodeDecodeError &) {
                // A decoding failure just means the wrong encoding was tried, so it is not logged.
                continue;
            } catch (const TableTooLarge &) {
                throw;  // no other encoding makes the table smaller
            } catch (const std::exception &e) {
                log.info(std::string("CSV 읽기 실패 (") + encoding + "): " + e.what());
            }
        }
        // A file with a header and no data lines has total_rows 0 and ends here as well.
        if (!table || table->total_rows == 0 || table->total_columns == 0) {
            log.info("CSV 파일을 읽을 수 없거나 비어있습니다.");
            return std::nullopt;
        }
        Value metadata = Value::object();
        metadata["source_file_type"] = ".csv";
        // Totals as read, not as cleaned. Header a,b,c over "1,," and ",," gives 2 rows and 3
        // columns here, but 1 and 1 in sheet_meta.
        metadata["total_rows"] = static_cast<int64_t>(table->total_rows);
        metadata["total_columns"] = static_cast<int64_t>(table->total_columns);

        // Empty rows and columns are out already (read_csv_table).
        Table &t = table->table;
        // Reached when data lines exist but every field in them is empty, such as a file whose
        // lines are only commas.
        if (table->rows_with_data == 0) {
            log.info("CSV 파일에 실제 데이터가 없습니다.");
            return std::nullopt;
        }
        relabel_unnamed(t);
        Value sheet_meta = sheet_meta_of("CSV_Data", t);
        std::vector<Value> records;
        records.push_back(maker ? maker(t, 1, 1, metadata, sheet_meta)
                                : create_csv_table_chunk(t, 1, 1, metadata, sheet_meta));
        return chunk_set(std::move(records), metadata);
    } catch (const std::exception &e) {
        log.error(std::string("CSV processing error: ") + e.what());
        return std::nullopt;
    }
}

}  // namespace docmill
