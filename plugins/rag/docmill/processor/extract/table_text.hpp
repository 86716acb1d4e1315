// Table text for retrieval: rows as the host gave them become one frame (as a
// data-frame library builds one from a list of rows) and then a header line,
// a dash line and one " | "-joined line per row.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace docmill::extract {

struct TableCell {
    bool missing = true;  // None or NaN
    std::string text;     // str() of the value otherwise
    static TableCell of(std::string text) { return {false, std::move(text)}; }
};

// One input row: a sequence of cells, a map of column label to cell, or one value.
struct TableRow {
    enum class Kind { SEQUENCE, MAP, SCALAR };
    Kind kind = Kind::SCALAR;
    std::vector<TableCell> cells;                            // SEQUENCE; SCALAR holds one
    std::vector<std::pair<std::string, TableCell>> entries;  // MAP, labels as text
};

// Rows of sequences (ragged rows padded with missing cells) take the labels
// 0, 1, 2 ...; rows of maps take the union of their labels in order of first
// appearance; single values form column 0. Throws common::ValueError when the
// rows mix kinds that make no single frame.
std::string format_table_for_rag(const std::vector<TableRow> &rows);

}  // namespace docmill::extract
