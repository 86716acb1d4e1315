// A small in-memory table as spreadsheet and CSV readers produce one: ordered
// column labels, rows of typed cells (missing, text, integer, float, boolean,
// date-time), the clean-up steps the table chunkers share, and a Markdown pipe
// table whose column widths count code points, so Korean text lines up.
// Text forms of cells follow Python's str(): 2023, 1.5, 2.0, True,
// 2024-01-15 00:00:00; a missing cell reads "nan" as a table library's would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/datetime.hpp"

namespace common::table {

struct Missing {
    bool operator==(const Missing &) const = default;
};

using Cell = std::variant<Missing, std::string, int64_t, double, bool, datetime::DateTime>;

bool is_missing(const Cell &c);
// Exactly the empty text: a cell of blanks or the number 0 is content.
bool is_empty_text(const Cell &c);
bool is_number(const Cell &c);  // an integer or a float, not a boolean
// str(value) as Python prints it.
std::string str(const Cell &c);
// value == n by Python's rules: 0, 0.0 and False all equal 0.
bool equals_integer(const Cell &c, int64_t n);

// Column labels as table readers tell repeats apart: the first "a" stays,
// later ones become "a.1", "a.2", ...; a name so made that is already taken
// gets a further counter ("a", "a.1", "a" gives "a", "a.1", "a.1.1").
class LabelNamer {
  public:
    // nullopt for the first use of `text`; else the name that replaces it.
    std::optional<std::string> rename(const std::string &text);

  private:
    std::map<std::string, int> seen_;
};

// Bytes a table of `rows` rows by `columns` columns costs once laid out in
// full: its cells (held twice, as the chunk maker copies the table), their
// text, and its pipe table, whose cells are padded to the column widths
// (`width_sum`, code points summed over the columns). A reader holding cells
// sparsely checks this against its cap before it lays the table out.
double expanded_bytes(size_t rows, size_t columns, size_t width_sum, size_t text_bytes);

class Table {
  public:
    Table() = default;
    // Every row must hold one cell per label (common::ValueError otherwise).
    Table(std::vector<Cell> labels, std::vector<std::vector<Cell>> rows);
    // Labels 0, 1, ..., columns-1, as a table read without a header row has.
    static Table positional(size_t columns, std::vector<std::vector<Cell>> rows);

    const std::vector<Cell> &labels() const { return labels_; }
    const std::vector<std::vector<Cell>> &rows() const { return rows_; }
    size_t num_rows() const { return rows_.size(); }
    size_t num_columns() const { return labels_.size(); }

    void set_label(size_t column, Cell label);
    // Whether the labels are, by value, exactly 0, 1, ..., n-1.
    bool has_positional_labels() const;
    // The first row's cells, stripped text, become the labels and the row
    // leaves the table. common::ValueError when there is no row.
    void promote_first_row();
    // Rows whose cells are all missing or the empty text leave the table; the
    // missing cells of the rows that stay become the empty text.
    void drop_empty_rows();
    // Columns whose cells are all the empty text leave the table; with no
    // rows every column goes.
    void drop_empty_columns();

    // GitHub pipe table: header of labels, delimiter row (numeric columns
    // right-aligned), one line per row, no trailing line feed. The empty text
    // for a table without columns. "|" inside a cell is escaped and a line
    // break becomes a blank, so a cell never breaks the table.
    std::string to_markdown() const;

  private:
    std::vector<Cell> labels_;
    std::vector<std::vector<Cell>> rows_;
};

}  // namespace common::table
