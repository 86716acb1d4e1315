/*
 * Runs statements on a shared connection, keeps the last result, and hands out row indices into
 * it, with pos_ marking the next unread row.
 */
#include "common/pg/cursor.hpp"

#include "common/errors.hpp"

namespace common::pg {

void Cursor::check_open() const {
    if (closed_) throw InterfaceError("cursor already closed");
    if (!conn_ || conn_->closed() != 0) throw InterfaceError("connection already closed");
}

void Cursor::execute(const std::string &sql, const std::optional<std::vector<Param>> &params) {
    check_open();
    // Without params the text goes out unconverted; an empty list still goes through placeholder
    // conversion. If this throws, the previous result and position remain.
    Result res = params ? conn_->execute(sql, *params) : conn_->execute_plain(sql);
    result_ = std::move(res);
    pos_ = 0;
    rowcount_ = result_->rowcount;
}

void Cursor::require_rows() const {
    if (!result_ || !result_->has_rows()) throw DatabaseError("no results to fetch");
}

std::optional<size_t> Cursor::fetch_index() {
    require_rows();
    if (pos_ >= result_->rows.size()) return std::nullopt;
    return pos_++;
}

std::vector<size_t> Cursor::fetch_count(int64_t n) {
    require_rows();
    std::vector<size_t> out;
    // With 3 rows and pos_ at 1, n = 5 gives {1, 2}.
    for (int64_t i = 0; i < n && pos_ < result_->rows.size(); ++i) out.push_back(pos_++);
    return out;
}

std::vector<size_t> Cursor::fetch_rest() {
    require_rows();
    std::vector<size_t> out;
    while (pos_ < result_->rows.size()) out.push_back(pos_++);
    return out;
}

}  // namespace common::pg
