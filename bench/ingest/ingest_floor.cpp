// The storage floor of ingestion. Two modes over the chunk rows already stored:
// - "per-chunk" (default): for every row two autocommitted upserts and two
//   status writes (its "embedding" and "save" records), one round trip each,
//   sent directly through libpq and hiredis on one connection each: the cost
//   of a store that writes and reports each chunk on its own;
// - "multirow": the same rows written back by plain multi-row INSERTs (200 rows
//   a statement) in one transaction, the cheapest way the store takes them.
// Prints the best of ROUNDS wall times.
//
// Environment: BENCH_DB_NAME, BENCH_DB_USER, BENCH_DB_PASSWORD (local server,
// port 5433), BENCH_REDIS_PORT; arguments: rounds (default 3), mode.
#include <hiredis/hiredis.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "plugins/rag/docmill/processor/doc_status.hpp"

namespace {

const char *const UPSERT =
    "INSERT INTO document_embeddings (doc_id, filename, chunk_index, chunk_text, embedding, user_id, source, "
    "modification_date, metadata) VALUES ($1, $2, $3, $4, $5::vector, $6, $7, $8, $9::jsonb) "
    "ON CONFLICT (doc_id, chunk_index) DO UPDATE SET filename = EXCLUDED.filename, chunk_text = EXCLUDED.chunk_text, "
    "embedding = EXCLUDED.embedding, user_id = EXCLUDED.user_id, source = EXCLUDED.source, "
    "modification_date = EXCLUDED.modification_date, metadata = EXCLUDED.metadata";

std::string env(const char *name) {
    const char *v = std::getenv(name);
    return v ? v : "";
}

void check(PGresult *r, PGconn *conn) {
    auto s = PQresultStatus(r);
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) {
        std::fprintf(stderr, "statement failed: %s\n", PQerrorMessage(conn));
        std::exit(1);
    }
    PQclear(r);
}

}  // namespace

// Deletes the rows and writes them back with multi-row INSERTs in one
// transaction; returns the seconds of the writing (the delete is not counted).
double multirow_round(PGconn *conn, PGresult *rows) {
    const int n = PQntuples(rows);
    check(PQexec(conn, "DELETE FROM document_embeddings"), conn);
    constexpr int per_statement = 200;
    auto start = std::chrono::steady_clock::now();
    check(PQexec(conn, "BEGIN"), conn);
    for (int first = 0; first < n; first += per_statement) {
        const int count = std::min(per_statement, n - first);
        std::string sql =
            "INSERT INTO document_embeddings (doc_id, filename, chunk_index, chunk_text, embedding, user_id, source, "
            "modification_date, metadata) VALUES ";
        std::vector<const char *> values;
        values.reserve(static_cast<size_t>(count) * 9);
        for (int r = 0; r < count; ++r) {
            const int b = r * 9;
            if (r) sql += ", ";
            sql += "($" + std::to_string(b + 1) + ", $" + std::to_string(b + 2) + ", $" + std::to_string(b + 3) +
                   ", $" + std::to_string(b + 4) + ", $" + std::to_string(b + 5) + "::vector, $" +
                   std::to_string(b + 6) + ", $" + std::to_string(b + 7) + ", $" + std::to_string(b + 8) + ", $" +
                   std::to_string(b + 9) + "::jsonb)";
            for (int c = 0; c < 9; ++c)
                values.push_back(PQgetisnull(rows, first + r, c) ? nullptr : PQgetvalue(rows, first + r, c));
        }
        check(PQexecParams(conn, sql.c_str(), count * 9, nullptr, values.data(), nullptr, nullptr, 0), conn);
    }
    check(PQexec(conn, "COMMIT"), conn);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const bool multirow = argc > 2 && std::string(argv[2]) == "multirow";
    const std::string dsn = "host=localhost port=5433 dbname=" + env("BENCH_DB_NAME") +
                            " user=" + env("BENCH_DB_USER") + " password=" + env("BENCH_DB_PASSWORD");
    PGconn *conn = PQconnectdb(dsn.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        std::fprintf(stderr, "connect: %s\n", PQerrorMessage(conn));
        return 1;
    }
    redisContext *redis = redisConnect("127.0.0.1", std::atoi(env("BENCH_REDIS_PORT").c_str()));
    if (!redis || redis->err) {
        std::fprintf(stderr, "redis connect failed\n");
        return 1;
    }
    PGresult *rows = PQexec(conn,
                            "SELECT doc_id, filename, chunk_index, chunk_text, embedding::text, user_id, source, "
                            "modification_date, metadata::text FROM document_embeddings ORDER BY id");
    if (PQresultStatus(rows) != PGRES_TUPLES_OK) {
        std::fprintf(stderr, "read: %s\n", PQerrorMessage(conn));
        return 1;
    }
    const int n = PQntuples(rows);
    double best = 1e300;
    for (int round = 0; multirow && round < rounds; ++round) best = std::min(best, multirow_round(conn, rows));
    for (int round = 0; !multirow && round < rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        for (int r = 0; r < n; ++r) {
            const char *values[9];
            for (int c = 0; c < 9; ++c) values[c] = PQgetisnull(rows, r, c) ? nullptr : PQgetvalue(rows, r, c);
            const std::string filename = values[1];
            const int64_t index = std::atoll(values[2]);
            for (int write = 0; write < 2; ++write) {
                // Autocommitted: one round trip per committed row.
                check(PQexecParams(conn, UPSERT, 9, nullptr, values, nullptr, nullptr, 0), conn);
            }
            for (const char *step : {"embedding", "save"}) {
                common::Value extra = docmill::chunk_progress(index, n);
                const std::string text =
                    docmill::doc_status_json(filename, step, std::nullopt, &extra, std::chrono::system_clock::now());
                const std::string key = docmill::doc_status_key(filename);
                const char *args[] = {"SET", key.c_str(), text.c_str()};
                const size_t lens[] = {3, key.size(), text.size()};
                auto *reply = static_cast<redisReply *>(redisCommandArgv(redis, 3, args, lens));
                if (!reply) return 1;
                freeReplyObject(reply);
            }
        }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (s < best) best = s;
    }
    std::printf("chunks=%d floor_seconds=%.6f\n", n, best);
    PQclear(rows);
    redisFree(redis);
    PQfinish(conn);
    return 0;
}
