/*
 * Turns the host's rows into a rectangular frame and prints it as lines of text. build_frame
 * settles the labels and fills gaps so that every row has one cell per label, which
 * format_table_for_rag relies on to keep columns aligned. No rows at all give an empty header, no
 * dashes and no lines: a text of two line ends.
 */
#include "plugins/rag/docmill/processor/extract/table_text.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace docmill::extract {

namespace {

struct Frame {
    std::vector<std::string> labels;
    std::vector<std::vector<TableCell>> rows;  // one cell per label
};

Frame build_frame(const std::vector<TableRow> &rows) {
    Frame f;
    if (rows.empty()) return f;
    // The first row sets the kind, and a row of any other kind throws.
    const TableRow::Kind kind = rows.front().kind;
    for (const auto &r : rows)
        if ((r.kind == TableRow::Kind::MAP) != (kind == TableRow::Kind::MAP) ||
            (r.kind == TableRow::Kind::SEQUENCE) != (kind == TableRow::Kind::SEQUENCE))
            throw common::ValueError("rows mix sequences, maps and single values");

    if (kind == TableRow::Kind::MAP) {
        for (const auto &r : rows)
            for (const auto &[label, cell] : r.entries)
                if (std::find(f.labels.begin(), f.labels.end(), label) == f.labels.end()) f.labels.push_back(label);
        for (const auto &r : rows) {
            // Cells start out missing, so a label this row lacks stays a gap; a label repeated
            // within the row keeps its last cell.
            std::vector<TableCell> line(f.labels.size());
            for (const auto &[label, cell] : r.entries)
                line[std::find(f.labels.begin(), f.labels.end(), label) - f.labels.begin()] = cell;
            f.rows.push_back(std::move(line));
        }
        return f;
    }
    // Rows of two and three cells get the labels 0, 1 and 2, and the shorter row a missing third
    // cell.
    size_t width = 0;
    for (const auto &r : rows) width = std::max(width, r.cells.size());
    for (size_t i = 0; i < width; ++i) f.labels.push_back(std::to_string(i));
    for (const auto &r : rows) {
        std::vector<TableCell> line = r.cells;
        line.resize(width);
        f.rows.push_back(std::move(line));
    }
    return f;
}

}  // namespace

std::string format_table_for_rag(const std::vector<TableRow> &rows) {
    Frame f = build_frame(rows);
    std::vector<std::string> labels;
    for (const auto &l : f.labels) labels.push_back(common::text::contains(l, "Unnamed") ? std::string() : l);
    const std::string header = common::text::join(labels, " | ");
    std::vector<std::string> lines;
    for (const auto &row : f.rows) {
        std::vector<std::string> cells;
        // A line end inside a cell would break the rule of one line per row.
        for (const auto &c : row)
            cells.push_back(c.missing ? std::string() : common::text::replace_all(c.text, "\n", " "));
        lines.push_back(common::text::join(cells, " | "));
    }
    // The dashes match the header in characters, not bytes: "0 | 1 | 2" gets nine.
    return header + "\n" + std::string(common::text::cp_len(header), '-') + "\n" + common::text::join(lines, "\n");
}

}  // namespace docmill::extract
