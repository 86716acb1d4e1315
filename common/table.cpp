/*
 * Keeps a rectangular grid of typed cells under typed labels, cleans it and renders it as a pipe
 * table. The constructor refuses rows whose length differs from the label count, and the later
 * steps index rows by column on the strength of that. Label promotion and Markdown output both
 * take cell text from str, so a value reads the same in either. Drop empty rows before empty
 * columns: the row step turns missing cells into empty text, which is what the column step looks
 * for.
 */
#include "common/table.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace common::table {

namespace {

// Merges the lambdas' call operators into one overload set for std::visit; int64_t, double and
// bool each have an exact match, so none converts to another.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

bool is_blank_cell(const Cell &c) { return is_missing(c) || is_empty_text(c); }

// A cell as it may stand between pipes.
std::string markdown_cell(const Cell &c) {
    std::string s = str(c);
    if (s.find_first_of("|\r\n") == std::string::npos) return s;
    std::string out;
    out.reserve(s.size() + 8);
    for (size_t i = 0; i < s.size(); ++i) {
        char ch = s[i];
        if (ch == '|') {
            out += "\\|";
        } else if (ch == '\r' || ch == '\n') {
            // CR LF counts as one break, so "a\r\nb" becomes "a b" with a single blank.
            if (ch == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
            out += ' ';
        } else {
            out += ch;
        }
    }
    return out;
}

void pad_to(std::string &out, const std::string &text, size_t width, bool right) {
    size_t len = text::cp_len(text);
    // Text wider than the column gets no fill; the plain subtraction would wrap around.
    size_t fill = width > len ? width - len : 0;
    if (right) out.append(fill, ' ');
    out += text;
    if (!right) out.append(fill, ' ');
}

}  // namespace

double expanded_bytes(size_t rows, size_t columns, size_t width_sum, size_t text_bytes) {
    // Worked in double so that large counts cannot overflow. The two extra lines are header and
    // delimiter, and each column adds two blanks and a pipe: 2 rows, 3 columns and width_sum 12
    // give 4 * (1 + 12 + 9) = 88 for the Markdown.
    const double r = static_cast<double>(rows), c = static_cast<double>(columns);
    const double cells = 2.0 * r * c * static_cast<double>(sizeof(Cell));
    const double markdown = (r + 2.0) * (1.0 + static_cast<double>(width_sum) + 3.0 * c);
    return cells + 3.0 * static_cast<double>(text_bytes) + markdown;
}

bool is_missing(const Cell &c) { return std::holds_alternative<Missing>(c); }

bool is_empty_text(const Cell &c) {
    const auto *s = std::get_if<std::string>(&c);
    return s && s->empty();
}

bool is_number(const Cell &c) { return std::holds_alternative<int64_t>(c) || std::holds_alternative<double>(c); }

std::string str(const Cell &c) {
    return std::visit(Overloaded{
                          [](const Missing &) -> std::string { return "nan"; },
                          [](const std::string &s) { return s; },
                          [](int64_t v) { return std::to_string(v); },
                          [](double v) { return text::float_repr(v); },
                          [](bool v) -> std::string { return v ? "True" : "False"; },
                          [](const datetime::DateTime &v) { return datetime::str(v); },
                      },
                      c);
}

bool equals_integer(const Cell &c, int64_t n) {
    if (const auto *i = std::get_if<int64_t>(&c)) return *i == n;
    if (const auto *d = std::get_if<double>(&c)) return *d == static_cast<double>(n);
    if (const auto *b = std::get_if<bool>(&c)) return static_cast<int64_t>(*b) == n;
    // Text never equals a number, so a label "0" is not positional.
    return false;
}

Table::Table(std::vector<Cell> labels, std::vector<std::vector<Cell>> rows)
    : labels_(std::move(labels)), rows_(std::move(rows)) {
    for (const auto &row : rows_)
        if (row.size() != labels_.size())
            throw ValueError("row of " + std::to_string(row.size()) + " cells under " + std::to_string(labels_.size()) +
                             " columns");
}

Table Table::positional(size_t columns, std::vector<std::vector<Cell>> rows) {
    std::vector<Cell> labels;
    labels.reserve(columns);
    for (size_t i = 0; i < columns; ++i) labels.emplace_back(static_cast<int64_t>(i));
    return Table(std::move(labels), std::move(rows));
}

// A column out of range throws std::out_of_range.
void Table::set_label(size_t column, Cell label) { labels_.at(column) = std::move(label); }

bool Table::has_positional_labels() const {
    for (size_t i = 0; i < labels_.size(); ++i)
        if (!equals_integer(labels_[i], static_cast<int64_t>(i))) return false;
    return true;
}

void Table::promote_first_row() {
    if (rows_.empty()) throw ValueError("single positional indexer is out-of-bounds");
    std::vector<Cell> labels;
    labels.reserve(labels_.size());
    // Labels turn into text here: 2023 becomes "2023" and a missing cell "nan".
    for (const auto &c : rows_.front()) labels.emplace_back(std::string(text::strip(str(c))));
    labels_ = std::move(labels);
    rows_.erase(rows_.begin());
}

void Table::drop_empty_rows() {
    std::vector<std::vector<Cell>> kept;
    kept.reserve(rows_.size());
    for (auto &row : rows_) {
        if (std::all_of(row.begin(), row.end(), is_blank_cell)) continue;
        for (auto &c : row)
            if (is_missing(c)) c = std::string();
        kept.push_back(std::move(row));
    }
    rows_ = std::move(kept);
}

void Table::drop_empty_columns() {
    std::vector<size_t> keep;
    for (size_t col = 0; col < labels_.size(); ++col) {
        // A missing cell counts as content at this point.
        bool content =
            std::any_of(rows_.begin(), rows_.end(), [&](const auto &row) { return !is_empty_text(row[col]); });
        if (content) keep.push_back(col);
    }
    if (keep.size() == labels_.size()) return;
    std::vector<Cell> labels;
    // keep is ascending, so labels and cells move in the same order and stay aligned.
    for (size_t col : keep) labels.push_back(std::move(labels_[col]));
    labels_ = std::move(labels);
    for (auto &row : rows_) {
        std::vector<Cell> cells;
        cells.reserve(keep.size());
        for (size_t col : keep) cells.push_back(std::move(row[col]));
        row = std::move(cells);
    }
}

std::string Table::to_markdown() const {
    const size_t n = labels_.size();
    if (n == 0) return {};
    std::vector<std::string> header;
    header.reserve(n);
    for (const auto &l : labels_) header.push_back(markdown_cell(l));
    std::vector<std::vector<std::string>> body;
    body.reserve(rows_.size());
    for (const auto &row : rows_) {
        std::vector<std::string> cells;
        cells.reserve(n);
        for (const auto &c : row) cells.push_back(markdown_cell(c));
        body.push_back(std::move(cells));
    }
    std::vector<size_t> width(n, 3);  // room for the delimiter's dashes and colon
    // Without rows no column is numeric, so a header alone is left-aligned. Blank cells do not
    // unset the flag, while text, booleans and dates do.
    std::vector<bool> numeric(n, !rows_.empty());
    for (size_t col = 0; col < n; ++col) {
        // Widths are measured on the escaped text: "a|b" takes 4 places.
        width[col] = std::max(width[col], text::cp_len(header[col]));
        for (size_t r = 0; r < rows_.size(); ++r) {
            width[col] = std::max(width[col], text::cp_len(body[r][col]));
            const Cell &c = rows_[r][col];
            if (!is_number(c) && !is_blank_cell(c)) numeric[col] = false;
        }
    }
    std::string out;
    auto line = [&](const std::vector<std::string> &cells) {
        out += '|';
        for (size_t col = 0; col < n; ++col) {
            out += ' ';
            pad_to(out, cells[col], width[col], numeric[col]);
            out += " |";
        }
    };
    line(header);
    out += "\n|";
    for (size_t col = 0; col < n; ++col) {
        if (numeric[col]) {
            // Dashes plus colon fill the column and its two blanks: width 3 gives "----:", 5
            // characters.
            out.append(width[col] + 1, '-');
            out += ":|";
        } else {
            out += ':';
            out.append(width[col] + 1, '-');
            out += '|';
        }
    }
    for (const auto &cells : body) {
        out += '\n';
        line(cells);
    }
    return out;
}

std::optional<std::string> LabelNamer::rename(const std::string &text) {
    std::string name = text;
    // An unseen name starts at 0. For "a", "a", "a" the second finds 1 and becomes "a.1", and the
    // third finds 2 and becomes "a.2"; the new names are recorded as well, so a later literal
    // "a.1" is seen as taken.
    int count = seen_[name];
    while (count > 0) {
        seen_[name] = count + 1;
        name += "." + std::to_string(count);
        count = seen_[name];
    }
    seen_[name] = count + 1;
    if (name == text) return std::nullopt;
    return name;
}

}  // namespace common::table
