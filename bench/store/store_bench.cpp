// Vector-store benchmark, each figure against a baseline timed in the same run:
//  1. chunks stored per second through `add`, one chunk per call (as ingestion
//     calls it) and 100 per call, against plain single-row autocommit INSERTs
//     through libpq;
//  2. top-10 cosine query latency at 100,000 clustered 1024-dim vectors through
//     the HNSW index, against the exact scan, with recall@10 against that scan.
// Run through bench/store/run [inserts|queries], which makes the scratch database.
#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/scratch_db.hpp"
#include "bench/timing.hpp"
#include "common/env.hpp"
#include "common/pg/connection.hpp"
#include "common/pg/pool.hpp"
#include "plugins/rag/docmill/store/host_lookup.hpp"
#include "plugins/rag/docmill/store/postgresql_wrapper.hpp"

namespace pg = common::pg;
namespace st = docmill::store;
using bench::Clock;
using bench::db_params;
using bench::seconds_since;

namespace {

constexpr int DIM = 1024;

// Sorts its own copy, so the caller's order is kept. An even count gives the upper of the two
// middle values: 60 timings give v[30], the 31st smallest. An empty list gives 0 instead of
// reading past the end.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The number makes each text distinct, which recall-style matching or a reader can rely on. size()
// counts UTF-8 bytes, not characters, and whole sentences are appended, so a text ends at 900
// bytes or up to one sentence beyond.
std::string chunk_text(int i) {
    std::string s = "문서 " + std::to_string(i) + ": ";
    while (s.size() < 900) s += "사업 계획의 시장 분석과 경쟁사 현황을 정리한 본문입니다. ";
    return s;
}

// Each call advances the caller's generator, so with a fixed seed the order of calls decides the
// data. The vectors are not normalised; cosine distance ignores length.
std::vector<float> random_vector(std::mt19937 &rng) {
    std::normal_distribution<float> n(0, 1);
    std::vector<float> v(DIM);
    for (auto &x : v) x = n(rng);
    return v;
}

// Carries the same id pattern, text and metadata values that plain_insert binds by hand, so both
// ways of writing store comparable rows.
st::AddItem item(int i, const std::vector<float> &v) {
    st::AddItem it;
    it.id = pg::Text("bench-" + std::to_string(i));
    it.document = pg::Text(chunk_text(i));
    it.metadata = common::Value::object();
    it.metadata["filename"] = "plan.pdf";
    it.metadata["chunk_index"] = 0;
    it.metadata["user_id"] = "bench";
    it.filename = pg::Text("plan.pdf");
    it.chunk_index = int64_t{0};
    it.user_id = pg::Text("bench");
    it.embedding = v;
    return it;
}

// ---- 1. inserts ----

void bench_inserts(const char *label) {
    // The fixed seed and next_id starting at 0 make each call of this function repeat its vectors
    // and ids. One call attempts 2,640 rows: 140 in the warm-up, then five rounds of 100 + 100 +
    // 300.
    std::mt19937 rng(11);
    auto pool = std::make_shared<pg::ThreadedPool>(1, 4, db_params());
    st::PostgreSQLWrapper store(pool);

    PGconn *raw = PQconnectdb(bench::db_conninfo().c_str());
    if (PQstatus(raw) != CONNECTION_OK) {
        std::fprintf(stderr, "connect: %s\n", PQerrorMessage(raw));
        std::exit(1);
    }
    // The vector travels as array text and is cast to float4[]; the server then converts it to the
    // column's type on assignment.
    const char *plain_sql =
        "INSERT INTO document_embeddings (doc_id, filename, chunk_index, chunk_text, embedding, user_id, source, "
        "modification_date, metadata) VALUES ($1, $2, $3, $4, $5::float4[], $6, $7, $8, $9)";

    int next_id = 0;
    auto plain_insert = [&](int n) {
        auto t0 = Clock::now();
        for (int k = 0; k < n; ++k) {
            int i = next_id++;
            std::string id = "bench-" + std::to_string(i), text = chunk_text(i), idx = "0";
            std::string vec = pg::array_text(random_vector(rng));
            std::string meta = R"({"filename": "plan.pdf", "chunk_index": 0, "user_id": "bench"})";
            // These pointers borrow from the strings above, which must live until PQexecParams
            // returns. The order follows the column list, and the nullptr in eighth place stores
            // SQL NULL for modification_date.
            const char *values[9] = {id.c_str(), "plan.pdf", idx.c_str(), text.c_str(), vec.c_str(),
                                     "bench",    "plan.pdf", nullptr,     meta.c_str()};
            // The null type array lets the server infer parameter types; null lengths and formats
            // mean that all values are text. No BEGIN is sent, so each statement commits by
            // itself.
            PGresult *r = PQexecParams(raw, plain_sql, 9, nullptr, values, nullptr, nullptr, 0);
            if (PQresultStatus(r) != PGRES_COMMAND_OK) std::fprintf(stderr, "insert: %s\n", PQresultErrorMessage(r));
            PQclear(r);
        }
        return seconds_since(t0) / n;
    };
    auto add_calls = [&](int calls, int per_call) {
        // All items are built before the clock starts, so the figure covers the store.add calls
        // and not the making of texts and vectors.
        std::vector<std::vector<st::AddItem>> batches(calls);
        for (auto &b : batches)
            for (int k = 0; k < per_call; ++k) b.push_back(item(next_id++, random_vector(rng)));
        auto t0 = Clock::now();
        for (auto &b : batches)
            if (!store.add(b)) std::fprintf(stderr, "add failed\n");
        // Seconds per chunk, not per call: add_calls(3, 100) divides by 300, which makes it
        // comparable with add_calls(100, 1).
        return seconds_since(t0) / (calls * per_call);
    };

    // Warm-up, then rounds that interleave the three ways so table growth and
    // machine noise fall on all of them alike.
    plain_insert(20);
    add_calls(20, 1);
    add_calls(1, 100);
    std::vector<double> plain, one, hundred;
    for (int round = 0; round < 5; ++round) {
        plain.push_back(plain_insert(100));
        one.push_back(add_calls(100, 1));
        hundred.push_back(add_calls(3, 100));
    }
    PQfinish(raw);
    // The medians are seconds per chunk, so rates are their reciprocals. With p = 0.002, a1 =
    // 0.003 and a100 = 0.0004, plain runs at 500 chunks/s, the cost ratio is 1.5x (lower is
    // better) and the speed-up is 5x (higher is better).
    double p = median(plain), a1 = median(one), a100 = median(hundred);
    std::printf("insert (%s): plain autocommit INSERT %.0f chunks/s (%.3f ms each)\n", label, 1 / p, p * 1e3);
    std::printf(
        "insert (%s): add, 1 chunk per call  %.0f chunks/s (%.3f ms each), cost ratio to plain %.2fx (aim <= 1.5x)\n",
        label, 1 / a1, a1 * 1e3, a1 / p);
    std::printf(
        "insert (%s): add, 100 per call      %.0f chunks/s (%.3f ms each), speed-up over plain %.2fx (aim >= 5x)\n",
        label, 1 / a100, a100 * 1e3, p / a100);
    std::fflush(stdout);
}

// ---- 2. queries ----

void server_time_ratio(st::PostgreSQLWrapper &store, const std::vector<std::vector<float>> &qs);

void bench_queries() {
    // The exact scan runs for the first 30 of the 60 queries, and recall is averaged over those 30
    // alone.
    const int rows = 100000, clusters = 100, queries = 60, exact_queries = 30;
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0, 0.35f);
    std::vector<std::vector<float>> centers;
    for (int c = 0; c < clusters; ++c) centers.push_back(random_vector(rng));
    // Noise of deviation 0.35 on unit-variance centers leaves a vector at a cosine of about
    // 1/sqrt(1 + 0.35²) = 0.94 to its center, while different centers are nearly orthogonal. The
    // clusters are therefore distinct but not tight.
    auto near = [&](int c) {
        std::vector<float> v = centers[c];
        for (auto &x : v) x += noise(rng);
        return v;
    };

    auto conn = pg::Connection::open(db_params());
    // With autocommit the TRUNCATE and DROP INDEX below release their exclusive table locks at
    // once; in an open transaction they would block other connections that use the table.
    conn->set_autocommit(true);
    conn->execute_plain("TRUNCATE document_embeddings");
    // Dropped before the load so that the graph is built once over all rows instead of being
    // extended row by row.
    conn->execute_plain("DROP INDEX IF EXISTS document_embeddings_embedding_hnsw");
    conn->execute_plain("DROP INDEX IF EXISTS document_embeddings_chunk_text_bigrams");
    auto t_load = Clock::now();
    {
        bench::CopyLoader copy(
            "COPY document_embeddings (doc_id, chunk_index, chunk_text, embedding, user_id) FROM STDIN");
        // The modulo gives each of the 100 clusters 1,000 rows. The text "doc N" is unique per
        // row, and the recall count below uses it as the row's identity. Fields are tab-separated
        // in the order of the COPY column list.
        for (int i = 0; i < rows; ++i)
            copy.add("q" + std::to_string(i) + "\t0\tdoc " + std::to_string(i) + "\t" +
                     bench::vector_literal(near(i % clusters)) + "\tbench\n");
        copy.finish();
    }
    double load_s = seconds_since(t_load);
    auto t_index = Clock::now();
    // The setting belongs to this session, so CREATE INDEX must run on the same connection. The
    // vectors alone take about 100,000 × 1024 × 4 bytes = 410 MB, and an HNSW build slows down
    // once its graph outgrows this memory.
    conn->execute_plain("SET maintenance_work_mem = '1GB'");
    conn->execute_plain(
        "CREATE INDEX document_embeddings_embedding_hnsw ON document_embeddings USING hnsw (embedding "
        "vector_cosine_ops) "
        "WITH (m = 16, ef_construction = 64)");
    // A bulk load leaves the planner without current statistics; they are refreshed before any
    // plan is chosen for the queries.
    conn->execute_plain("ANALYZE document_embeddings");
    std::printf("query: %d rows loaded in %.1f s, HNSW index (m=16, ef_construction=64) built in %.1f s\n", rows,
                load_s, seconds_since(t_index));

    auto pool = std::make_shared<pg::ThreadedPool>(1, 2, db_params());
    st::PostgreSQLWrapper store(pool);
    std::vector<std::vector<float>> qs;
    // Fresh noise around a random center: a query equals no stored row, but has a whole cluster of
    // near neighbours to rank.
    for (int q = 0; q < queries; ++q) qs.push_back(near(static_cast<int>(rng() % clusters)));

    {
        // The plan and the server's own time of one index query, for the record.
        std::string vec = bench::vector_literal(qs[0]);
        auto plan = conn->execute_plain(
            "EXPLAIN (ANALYZE, COSTS OFF) SELECT chunk_text FROM document_embeddings "
            "WHERE embedding IS NOT NULL ORDER BY embedding <=> '" +
            vec + "' LIMIT 10");
        // The "Order By" line is left out because it repeats the query vector with all its 1024
        // numbers.
        for (const auto &row : plan.rows)
            if (row[0]->find("Order By") == std::string::npos) std::printf("query plan: %s\n", row[0]->c_str());
    }
    std::vector<double> hnsw_times, exact_times;
    std::vector<std::set<std::string>> found(queries);
    st::QueryArgs warm;
    warm.query_vector = qs[0];
    // One untimed query, so that the first timed one does not pay for cold caches and first-use
    // work.
    store.query(warm);
    for (int q = 0; q < queries; ++q) {
        st::QueryArgs args;
        args.query_vector = qs[q];
        args.n_results = int64_t{10};
        args.n_results_int = 10;
        auto t0 = Clock::now();
        common::Value res = store.query(args);
        // The time is taken before the result is unpacked, so filling the set is not counted. The
        // set is kept for the recall check against the exact scan.
        hnsw_times.push_back(seconds_since(t0));
        for (const auto &d : res["documents"][0]) found[q].insert(d.get<std::string>());
    }
    double recall = 0;
    // SET LOCAL lasts until the transaction ends. Under autocommit it could lapse before the
    // SELECT, which would then be free to use the HNSW index and no longer be the exact baseline.
    conn->set_autocommit(false);
    for (int q = 0; q < exact_queries; ++q) {
        auto t0 = Clock::now();
        auto results =
            conn->execute_pipeline({{"SET LOCAL enable_indexscan = off", {}},
                                    {"SELECT chunk_text FROM document_embeddings WHERE embedding IS NOT NULL "
                                     "ORDER BY embedding <=> %s::vector LIMIT 10",
                                     {qs[q]}}});
        exact_times.push_back(seconds_since(t0));
        // Ends the transaction, and with it the planner setting, so each round starts afresh.
        conn->rollback();
        int hits = 0;
        // count() is 0 or 1 per row. If 9 of the 10 exact texts were also found through the index,
        // this query adds 0.9 to the sum.
        for (const auto &row : results.back().rows) hits += found[q].count(*row[0]);
        recall += hits / 10.0;
    }
    recall /= exact_queries;
    server_time_ratio(store, qs);
    double h = median(hnsw_times), e = median(exact_times);
    std::printf("query: top-10 through the store's query (HNSW, ef_search %lld) %.2f ms, exact scan %.1f ms\n",
                static_cast<long long>(st::HNSW_EF_SEARCH_MIN), h * 1e3, e * 1e3);
    std::printf("query: speed-up %.1fx (aim >= 20x) at recall@10 %.3f (aim >= 0.9)\n", e / h, recall);
}

// The server's own time (planning + execution) of the statement the store's
// query sends, read from EXPLAIN ANALYZE on the connection `conn`.
double server_seconds(pg::Connection &conn, const std::vector<float> &q) {
    // The third argument of set_config limits the settings to the current transaction, so they
    // must share it with the EXPLAIN. $1 reuses the vector already bound by the first %s, so it is
    // sent once. TIMING OFF drops the per-node clock reads but keeps the total execution time.
    auto results = conn.execute_pipeline(
        {{"SELECT set_config('hnsw.iterative_scan', 'strict_order', true), set_config('hnsw.ef_search', %s, true)",
          {pg::Text(std::to_string(st::HNSW_EF_SEARCH_MIN))}},
         {"EXPLAIN (ANALYZE, TIMING OFF) SELECT doc_id, chunk_text, metadata, COALESCE(1 - (embedding <=> "
          "%s::vector), 0.0) as similarity, 0.0 as keyword_score FROM document_embeddings WHERE embedding IS NOT "
          "NULL ORDER BY embedding <=> $1::vector LIMIT %s",
          {q, int64_t{10}}}});
    conn.rollback();
    double ms = 0;
    for (const auto &row : results.back().rows) {
        const std::string &line = *row[0];
        // stod stops at the " ms" after the number. "Planning Time: 0.2 ms" and "Execution Time:
        // 1.3 ms" add up to 1.5, returned as 0.0015 s.
        for (const char *label : {"Planning Time: ", "Execution Time: "}) {
            auto at = line.find(label);
            if (at != std::string::npos) ms += std::stod(line.substr(at + std::strlen(label)));
        }
    }
    return ms / 1e3;
}

// The round trips of the store's earlier query path on the pooled
// connection, for comparison in the same run: a "SELECT 1" test of the
// connection, then the statement with the vector sent twice.
double earlier_path_seconds(st::PostgreSQLWrapper &w, const std::vector<float> &q) {
    auto t0 = Clock::now();
    st::ConnPtr c = w.get_connection();  // the test
    c->execute_pipeline(
        {{"SELECT set_config('hnsw.iterative_scan', 'strict_order', true), set_config('hnsw.ef_search', %s, true)",
          {pg::Text(std::to_string(st::HNSW_EF_SEARCH_MIN))}},
         {"SELECT doc_id, chunk_text, metadata, COALESCE(1 - (embedding <=> %s::vector), 0.0) as similarity, 0.0 as "
          "keyword_score FROM document_embeddings WHERE embedding IS NOT NULL ORDER BY embedding <=> %s::vector "
          "LIMIT %s",
          {q, q, int64_t{10}}}},
        /*commit_after=*/true);
    // Handing the connection back is part of the measured path, so it comes before the clock is
    // read.
    w.return_connection(c);
    return seconds_since(t0);
}

// The store's query end to end against the server's own time of the same
// statement, both on one warmed connection (the pool's connection of this
// thread; for the wrapper without a pool, the one it keeps between reads) and
// each query's pages warmed.
void server_time_ratio(st::PostgreSQLWrapper &store, const std::vector<std::vector<float>> &qs) {
    auto measure = [&](st::PostgreSQLWrapper &w, const char *label) {
        std::vector<double> ends, servers, earlier;
        st::QueryArgs warm;
        warm.query_vector = qs[0];
        w.query(warm);
        // Used only for a wrapper without a pool; with one, the server time is read on a
        // connection borrowed from the pool.
        auto server_conn = pg::Connection::open(db_params());
        for (size_t q = 0; q < qs.size(); ++q) {
            st::QueryArgs args;
            args.query_vector = qs[q];
            args.n_results = int64_t{10};
            args.n_results_int = 10;
            // Each vector's index pages are read once before anything is timed:
            // otherwise the first side to run pays for them and the other does not.
            w.query(args);
            auto t0 = Clock::now();
            w.query(args);
            ends.push_back(seconds_since(t0));
            if (w.db_pool()) {
                st::ConnPtr c = w.get_connection();
                servers.push_back(server_seconds(*c, qs[q]));
                // Returned before earlier_path_seconds borrows its own, so this thread does not
                // hold two at once.
                w.return_connection(c);
                earlier.push_back(earlier_path_seconds(w, qs[q]));
            } else {
                servers.push_back(server_seconds(*server_conn, qs[q]));
            }
        }
        // The printed figure is a ratio of medians, not a median of per-query ratios: 2.6 ms
        // against 2.0 ms prints 1.30x.
        double e = median(ends), sv = median(servers);
        std::printf("query: %s end to end %.2f ms, server time %.2f ms: %.2fx (aim <= 1.3x)\n", label, e * 1e3,
                    sv * 1e3, e / sv);
        // Stays empty for a wrapper without a pool, and the line is then left out.
        if (!earlier.empty())
            std::printf("query: %s, the earlier path (connection test, vector sent twice) %.2f ms: %.2fx\n", label,
                        median(earlier) * 1e3, median(earlier) / sv);
    };
    measure(store, "pooled store");
    st::PostgreSQLWrapper direct;
    // The clock covers the first query alone. The same wrapper then goes to measure, whose figures
    // thus leave out the opening of the connection.
    auto t0 = Clock::now();
    st::QueryArgs first;
    first.query_vector = qs[0];
    direct.query(first);
    std::printf("query: store without a pool, first query (opens its connection) %.1f ms\n", seconds_since(t0) * 1e3);
    measure(direct, "store without a pool");
}

}  // namespace

int main(int argc, char **argv) {
    std::string part = argc > 1 ? argv[1] : "all";
    // Installed before either part creates a store. It answers the three database names from their
    // BENCH_ counterparts and gives nullopt for any other name.
    st::set_host_lookup([](const std::string &name) -> std::optional<std::string> {
        if (name == "DB_NAME") return common::env::get("BENCH_DB_NAME");
        if (name == "DB_USER") return common::env::get("BENCH_DB_USER");
        if (name == "DB_PASSWORD") return common::env::get("BENCH_DB_PASSWORD");
        return std::nullopt;
    });
    if (part == "all" || part == "inserts") {
        bench_inserts("all indexes");
        // The vector index's own work per row (graph search in 1024 dimensions)
        // is the same for every way of writing; without it the figures show
        // what the client and the transaction shape cost.
        auto conn = pg::Connection::open(db_params());
        conn->set_autocommit(true);
        // The second run numbers its rows from bench-0 again, and should start from an empty table
        // as a fair counterpart.
        conn->execute_plain("TRUNCATE document_embeddings");
        // The index stays dropped after this part. bench_queries, which may follow, therefore
        // drops it with IF EXISTS and builds its own.
        conn->execute_plain("DROP INDEX document_embeddings_embedding_hnsw");
        bench_inserts("without the vector index");
    }
    if (part == "all" || part == "queries") bench_queries();
    return 0;
}
