// A DB-API cursor over one connection: the result of the last statement and
// the read position in it. Thread-compatible (one caller at a time, as DB-API
// cursors are); `execute` blocks on the server, so callers release the GIL.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/pg/connection.hpp"

namespace common::pg {

class Cursor {
  public:
    Cursor(std::shared_ptr<Connection> conn, bool dict_rows) : conn_(std::move(conn)), dict_rows_(dict_rows) {}

    // InterfaceError when the cursor or its connection is closed.
    void check_open() const;
    // Runs `sql` with its parameters, or as it is when `params` is absent.
    void execute(const std::string &sql, const std::optional<std::vector<Param>> &params);

    // The next row's index, or nullopt at the end; fetch_count takes up to `n`.
    // DatabaseError "no results to fetch" when the last statement returned no rows.
    std::optional<size_t> fetch_index();
    std::vector<size_t> fetch_count(int64_t n);
    std::vector<size_t> fetch_rest();

    void close() { closed_ = true; }
    bool closed() const { return closed_ || !conn_ || conn_->closed() != 0; }
    bool dict_rows() const { return dict_rows_; }
    int64_t rowcount() const { return rowcount_; }
    int64_t arraysize = 1;
    const std::optional<Result> &result() const { return result_; }
    const std::shared_ptr<Connection> &connection() const { return conn_; }

  private:
    void require_rows() const;

    std::shared_ptr<Connection> conn_;
    bool dict_rows_ = false;
    bool closed_ = false;
    std::optional<Result> result_;
    size_t pos_ = 0;
    int64_t rowcount_ = -1;
};

}  // namespace common::pg
