// The scratch database of the database benchmarks: where it is (the BENCH_DB_*
// variables their run scripts set) and a bulk loader that fills it through
// COPY, so loading 100,000 rows takes seconds and stays out of what is timed.
#pragma once

#include <libpq-fe.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/env.hpp"
#include "common/pg/connection.hpp"
#include "common/pg/params.hpp"

namespace bench {

inline std::string env_or(const char *name, const char *fallback) { return common::env::get(name).value_or(fallback); }

inline common::pg::ConnParams db_params() {
    return {{"host", env_or("BENCH_DB_HOST", "localhost")},
            {"port", env_or("BENCH_DB_PORT", "5433")},
            {"dbname", env_or("BENCH_DB_NAME", "")},
            {"user", env_or("BENCH_DB_USER", "")},
            {"password", env_or("BENCH_DB_PASSWORD", "")}};
}

// The same place as a libpq connection string, for the benchmarks' bare-libpq baselines.
inline std::string db_conninfo() {
    std::string s;
    for (const auto &[k, v] : db_params()) s += k + "=" + v + " ";
    return s;
}

// A vector as pgvector's text input reads it: [a,b,...].
inline std::string vector_literal(const std::vector<float> &v) {
    std::string text = common::pg::array_text(v);  // {a,b,...}
    text.front() = '[';
    text.back() = ']';
    return text;
}

// COPY ... FROM STDIN on a connection of its own: rows (tab-separated,
// newline-terminated) are sent in blocks of about 1 MB; `finish` ends the copy
// and prints the server's error, if any.
class CopyLoader {
  public:
    explicit CopyLoader(const std::string &copy_sql) : conn_(PQconnectdb(db_conninfo().c_str())) {
        PQclear(PQexec(conn_, copy_sql.c_str()));
    }
    CopyLoader(const CopyLoader &) = delete;
    CopyLoader &operator=(const CopyLoader &) = delete;
    ~CopyLoader() { PQfinish(conn_); }

    void add(const std::string &row) {
        buf_ += row;
        if (buf_.size() > (1 << 20)) {
            PQputCopyData(conn_, buf_.data(), static_cast<int>(buf_.size()));
            buf_.clear();
        }
    }

    void finish() {
        PQputCopyData(conn_, buf_.data(), static_cast<int>(buf_.size()));
        buf_.clear();
        PQputCopyEnd(conn_, nullptr);
        PGresult *r = PQgetResult(conn_);
        if (PQresultStatus(r) != PGRES_COMMAND_OK) std::fprintf(stderr, "copy: %s\n", PQresultErrorMessage(r));
        PQclear(r);
    }

  private:
    PGconn *conn_;
    std::string buf_;
};

}  // namespace bench
