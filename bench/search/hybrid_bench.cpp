// Retrieval benchmark of the hybrid search at 100,000 chunks (1024-dim
// clustered vectors, texts of real two-syllable Korean words), in one run:
//  1. the keyword pre-search for a two-syllable keyword without and with the
//     indexes of host/schema.sql (median, 95th percentile, speed-up), with the
//     keyword recall of the unconditioned 100-row statement and of ours;
//  2. vector retrieval through the store without and with the HNSW index, and
//     warm end to end against the server's own execution time (EXPLAIN ANALYZE).
// Run through bench/search/run, which starts a private server with the memory
// settings scripts/services sizes for this machine.
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/scratch_db.hpp"
#include "bench/timing.hpp"
#include "common/pg/connection.hpp"
#include "common/pg/pool.hpp"
#include "plugins/rag/docmill/search/keyword_presearch.hpp"
#include "plugins/rag/docmill/store/postgresql_wrapper.hpp"

namespace pg = common::pg;
namespace se = docmill::search;
namespace st = docmill::store;
using bench::Clock;
using bench::db_params;
using bench::seconds_since;
using common::Value;

namespace {

// Fills document_embeddings with a synthetic corpus, measures keyword and vector retrieval without
// indexes, builds the two indexes and measures again. Corpus carries what the loader knows into
// the measurements: the cluster centres, from which query vectors are drawn, and the chunks
// holding each keyword, against which recall is counted. The order in main matters, because load
// drops the indexes and the plain figures must be taken before they are rebuilt. Timings are kept
// in seconds and turned into milliseconds only when printed.
constexpr int DIM = 1024, ROWS = 100000, CLUSTERS = 100, WORDS_PER_CHUNK = 40;
// Keywords each put into 0.3% of the chunks; the rest of the text comes from FILLER.
const std::vector<std::string> KEYWORDS = {"매출", "예산", "고객", "전략", "시장"};
// Shares no word with KEYWORDS. A keyword added here would turn up in chunks that rows_with does
// not list, and recall would be divided by too small a number.
const std::vector<std::string> FILLER = {
    "사업", "계획", "분석",   "현황", "정리", "자료",   "보고", "회의", "일정", "업무",  "관리", "운영",
    "개발", "제품", "서비스", "품질", "비용", "수익",   "투자", "성장", "경쟁", "기술",  "인력", "교육",
    "조직", "목표", "성과",   "평가", "지표", "데이터", "결과", "검토", "승인", "요청",  "문서", "첨부",
    "변경", "이슈", "위험",   "대응", "방안", "과제",   "추진", "협력", "외부", "내부",  "지원", "센터",
    "본부", "부서", "팀장",   "담당", "작성", "수정",   "완료", "진행", "예정", "확인",  "공유", "안내",
    "공지", "규정", "절차",   "기준", "정책", "제도",   "환경", "안전", "보안", "시스템"};

// Takes a copy because it sorts. The rank is rounded to the nearest index: for 15 values and p =
// 0.95, 0.95 * 14 + 0.5 is 13.8, so index 13, the second largest, is returned. An empty list gives
// 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

struct Corpus {
    std::vector<std::vector<float>> centers;
    std::vector<std::vector<int>> rows_with;  // per keyword: chunk numbers holding it
};

// The connection must be in autocommit mode. TRUNCATE and DROP INDEX hold exclusive locks until
// their transaction ends, and the COPY below runs on another connection that would wait for them.
void load(pg::Connection &conn, Corpus &corpus) {
    std::mt19937 rng(5);
    // Noise of 0.35 against centres of unit spread keeps clusters tight: a row has a cosine of
    // about 1 / sqrt(1 + 0.35²) = 0.94 to its centre.
    std::normal_distribution<float> unit(0, 1), noise(0, 0.35f);
    for (int c = 0; c < CLUSTERS; ++c) {
        std::vector<float> v(DIM);
        for (auto &x : v) x = unit(rng);
        corpus.centers.push_back(std::move(v));
    }
    corpus.rows_with.assign(KEYWORDS.size(), {});
    conn.execute_plain("TRUNCATE document_embeddings");
    // Dropped so that an earlier run's indexes neither slow the load nor serve the measurements
    // meant to run without them.
    conn.execute_plain("DROP INDEX IF EXISTS document_embeddings_embedding_hnsw");
    conn.execute_plain("DROP INDEX IF EXISTS document_embeddings_chunk_text_bigrams");
    std::uniform_int_distribution<size_t> word(0, FILLER.size() - 1);
    std::uniform_real_distribution<double> chance(0, 1);
    {
        bench::CopyLoader copy(
            "COPY document_embeddings (doc_id, filename, chunk_index, chunk_text, embedding, user_id, source, "
            "metadata) FROM STDIN");
        for (int i = 0; i < ROWS; ++i) {
            std::string text;
            for (int w = 0; w < WORDS_PER_CHUNK; ++w) text += (w ? " " : "") + FILLER[word(rng)];
            // Drawn separately per keyword, so a chunk may hold several. A chance of 0.003 over
            // 100,000 rows gives about 300 chunks a keyword, well above the 100 rows that recall
            // counts at most.
            for (size_t k = 0; k < KEYWORDS.size(); ++k)
                if (chance(rng) < 0.003) {
                    text += " " + KEYWORDS[k] + " 관련 내용";
                    corpus.rows_with[k].push_back(i);
                }
            // Rows take the centres in turn, which gives each of the 100 clusters 1,000 rows.
            std::vector<float> v = corpus.centers[i % CLUSTERS];
            for (auto &x : v) x += noise(rng);
            // Twenty chunks make a file: row 45 belongs to doc2.txt and has chunk_index 6.
            std::string file = "doc" + std::to_string(i / 20) + ".txt";
            std::string source = "/data/bench/" + file;
            // The fields follow the column list of the COPY. Nothing is escaped, which holds only
            // while the generated text and JSON contain no tab, newline or backslash.
            copy.add("b" + std::to_string(i) + "\t" + file + "\t" + std::to_string(i % 20 + 1) + "\t" + text + "\t" +
                     bench::vector_literal(v) + "\tu1\t" + source + "\t{\"source\": \"" + source +
                     "\", \"filename\": \"" + file +
                     "\", \"user_id\": \"u1\", \"chunk_index\": " + std::to_string(i % 20 + 1) + "}\n");
        }
        // Ends the COPY before ANALYZE runs on the other connection, so that the statistics cover
        // the new rows.
        copy.finish();
    }
    conn.execute_plain("ANALYZE document_embeddings");
}

se::HybridRequest personal_request() {
    se::HybridRequest r;
    r.query = "q";
    r.user_id = "u1";
    return r;
}

// The share of the chunks that could have come back (100 at most) that did
// come back and pass the keyword test.
double recall(const pg::Result &rows, const std::string &keyword, size_t holding) {
    // Expects the chunk text in column 1 and the metadata in column 2, so every statement measured
    // here has to select them in that order.
    se::QueryKeywords kw{{keyword}, false};
    size_t hits = 0;
    for (size_t i = 0; i < rows.rows.size(); ++i)
        if (se::process_keyword_match(rows.value(i, 1).get<std::string>(), rows.value(i, 2), kw, std::nullopt)) ++hits;
    // With 300 chunks holding the keyword, 100 matching rows count as full recall, and 1 matching
    // row as 0.01. The holding count must be above zero.
    return static_cast<double>(hits) / static_cast<double>(std::min<size_t>(100, holding));
}

// One latency per keyword and round; the two recalls are means over the keywords, as fractions of
// 1.
struct KeywordFigures {
    std::vector<double> latency;
    double recall_ours = 0, recall_literal = 0;
};

KeywordFigures keyword_presearch(pg::Connection &conn, const Corpus &corpus, int rounds) {
    KeywordFigures f;
    se::HybridRequest r = personal_request();
    se::SearchScope scope = se::resolve_scope(r);
    for (int round = 0; round < rounds; ++round) {
        for (size_t k = 0; k < KEYWORDS.size(); ++k) {
            // Built before the clock starts, so only the read is timed.
            se::Statement s = se::presearch_statement(se::filter_conditions(scope, r), {{KEYWORDS[k]}, false});
            auto t0 = Clock::now();
            pg::Result rows = se::read_through_bigram_index(conn, s);
            f.latency.push_back(seconds_since(t0));
            // Recall is taken in the first round only and after the latency is recorded, so the
            // extra statement adds nothing to the timed span.
            if (round == 0) {
                f.recall_ours += recall(rows, KEYWORDS[k], corpus.rows_with[k].size()) / KEYWORDS.size();
                // Has neither a keyword condition nor an ORDER BY, so it returns whichever 100
                // rows of the owner the server reaches first.
                pg::Result literal = conn.execute(
                    "SELECT doc_id, chunk_text, metadata\nFROM document_embeddings\nWHERE user_id = %s\nLIMIT 100",
                    {pg::Text("u1")});
                conn.rollback();
                f.recall_literal += recall(literal, KEYWORDS[k], corpus.rows_with[k].size()) / KEYWORDS.size();
            }
        }
    }
    return f;
}

// Uses the same spread as the loaded rows, so a query lands inside a cluster like a stored vector
// without being one.
std::vector<float> query_vector(const Corpus &corpus, std::mt19937 &rng) {
    std::normal_distribution<float> noise(0, 0.35f);
    std::vector<float> v = corpus.centers[rng() % CLUSTERS];
    for (auto &x : v) x += noise(rng);
    return v;
}

// The count of 15 and the owner "u1" are each set in two forms that must agree. They must also
// match the size checks and the EXPLAIN statement in vector_pairs.
st::QueryArgs query_args(std::vector<float> v) {
    st::QueryArgs a;
    a.query_vector = std::move(v);
    a.n_results = int64_t{15};  // top_k 5 x 3, as a search asks
    a.n_results_int = 15;
    a.where.given = true;
    st::FilterValue owner;
    owner.kind = st::FilterValue::Kind::TEXT;
    owner.text = "u1";
    owner.param = pg::Text("u1");
    a.where.user_id = owner;
    return a;
}

std::vector<double> vector_end_to_end(st::PostgreSQLWrapper &store, const Corpus &corpus, int n, std::mt19937 &rng) {
    std::vector<double> t;
    for (int q = 0; q < n; ++q) {
        st::QueryArgs a = query_args(query_vector(corpus, rng));
        auto t0 = Clock::now();
        Value r = store.query(a);
        t.push_back(seconds_since(t0));
        // A short result is reported on stderr but its time is still counted. The owner has every
        // row, so 15 are there to be found.
        if (r["documents"][0].size() != 15)
            std::fprintf(stderr, "vector query returned %zu rows\n", r["documents"][0].size());
    }
    return t;
}

// Each query twice with the same vector: through the store, end to end, and
// as the statement the store sends (text-only, owner condition, same index
// settings) under EXPLAIN (ANALYZE, TIMING OFF), timed by the server itself.
// Interleaved, so machine noise falls on both alike.
struct VectorPairs {
    std::vector<double> end_to_end, server;
};

VectorPairs vector_pairs(st::PostgreSQLWrapper &store, pg::Connection &conn, const Corpus &corpus, int n,
                         std::mt19937 &rng) {
    VectorPairs out;
    for (int q = 0; q < n; ++q) {
        std::vector<float> v = query_vector(corpus, rng);
        std::string text = bench::vector_literal(v);
        auto t0 = Clock::now();
        Value r = store.query(query_args(v));
        out.end_to_end.push_back(seconds_since(t0));
        if (r["documents"][0].size() != 15)
            std::fprintf(stderr, "vector query returned %zu rows\n", r["documents"][0].size());
        // The third argument, true, limits the settings to the current transaction. The connection
        // must therefore have autocommit off, or they would be gone before the EXPLAIN runs.
        conn.execute(
            "SELECT set_config('hnsw.iterative_scan', 'strict_order', true), set_config('hnsw.ef_search', '40', true)",
            {});
        // TIMING OFF drops the per-node clock reads, which would inflate the figure, and still
        // reports the total. That total leaves out planning and the transfer to the client.
        pg::Result plan = conn.execute(
            "EXPLAIN (ANALYZE, TIMING OFF) SELECT doc_id, chunk_text, metadata, COALESCE(1 - (embedding <=> "
            "%s::vector), 0.0) as similarity, 0.0 as keyword_score FROM document_embeddings WHERE embedding IS NOT "
            "NULL AND user_id = %s ORDER BY embedding <=> %s::vector LIMIT %s",
            {pg::Text(text), pg::Text("u1"), pg::Text(text), int64_t{15}});
        // Ends the transaction and with it the two settings, so nothing carries over to the next
        // query.
        conn.rollback();
        for (const auto &row : plan.rows) {
            const std::string &line = *row[0];
            // The prefix is 16 characters long and stod stops at the unit, so "Execution Time: 1.5
            // ms" is stored as 0.0015 s.
            if (line.rfind("Execution Time: ", 0) == 0) out.server.push_back(std::stod(line.substr(16)) / 1000.0);
        }
    }
    return out;
}

void print_latency(const char *what, const std::vector<double> &t) {
    std::printf("%-46s median %8.2f ms   p95 %8.2f ms   (%zu runs)\n", what, percentile(t, 0.5) * 1e3,
                percentile(t, 0.95) * 1e3, t.size());
}

}  // namespace

int main() {
    auto conn = pg::Connection::open(db_params());
    // vector_pairs relies on this, since its index settings and its EXPLAIN must share one
    // transaction.
    conn->set_autocommit(false);
    Corpus corpus;
    auto t_load = Clock::now();
    {
        auto loader = pg::Connection::open(db_params());
        loader->set_autocommit(true);
        load(*loader, corpus);
    }
    std::printf("%d chunks loaded in %.1f s; each keyword is held by about %zu chunks\n", ROWS, seconds_since(t_load),
                corpus.rows_with[0].size());
    auto pool = std::make_shared<pg::ThreadedPool>(1, 2, db_params());
    st::PostgreSQLWrapper store(pool);
    // One generator runs through all vector measurements, so the warm-up and the timed queries use
    // different vectors.
    std::mt19937 rng(9);

    // ---- without the indexes ----
    KeywordFigures plain = keyword_presearch(*conn, corpus, 3);
    // Five queries only, because each one compares the query with all 100,000 vectors.
    std::vector<double> vector_plain = vector_end_to_end(store, corpus, 5, rng);

    // ---- with them ----
    auto t_index = Clock::now();
    {
        auto admin = pg::Connection::open(db_params());
        // Each index is committed as soon as it is built, and so becomes visible to conn and to
        // the store's own connections.
        admin->set_autocommit(true);
        // The function text_bigrams must already exist in the database.
        admin->execute_plain(
            "CREATE INDEX document_embeddings_chunk_text_bigrams ON document_embeddings USING gin "
            "(text_bigrams(chunk_text))");
        // Read before the second build starts, so that it covers the bigram index alone.
        double gin_s = seconds_since(t_index);
        auto t_hnsw = Clock::now();
        // The cosine operator class is the one that serves ORDER BY with <=>; with another class
        // the query could not use this index.
        admin->execute_plain(
            "CREATE INDEX document_embeddings_embedding_hnsw ON document_embeddings USING hnsw (embedding "
            "vector_cosine_ops) WITH (m = 16, ef_construction = 64)");
        // Repeated after the load's ANALYZE because the server gathers statistics on an indexed
        // expression only once its index exists.
        admin->execute_plain("ANALYZE document_embeddings");
        pg::Result size = admin->execute_plain(
            "SELECT pg_size_pretty(pg_relation_size('document_embeddings_embedding_hnsw')), "
            "current_setting('shared_buffers'), current_setting('effective_cache_size'), current_setting('work_mem')");
        std::printf(
            "bigram index built in %.1f s, HNSW index in %.1f s (%s; shared_buffers %s, effective_cache_size "
            "%s, work_mem %s)\n",
            gin_s, seconds_since(t_hnsw), size.rows[0][0]->c_str(), size.rows[0][1]->c_str(), size.rows[0][2]->c_str(),
            size.rows[0][3]->c_str());
    }
    // Twenty rounds give 100 timings against 15 without the index, which steadies the 95th
    // percentile.
    KeywordFigures indexed = keyword_presearch(*conn, corpus, 20);
    // Warm: the whole index read once through queries before timing.
    vector_end_to_end(store, corpus, 200, rng);
    VectorPairs warm = vector_pairs(store, *conn, corpus, 200, rng);
    const std::vector<double> &vector_indexed = warm.end_to_end, &server = warm.server;

    std::printf("\nkeyword pre-search, two-syllable keyword (%zu keywords):\n", KEYWORDS.size());
    print_latency("  without indexes", plain.latency);
    print_latency("  with the bigram index", indexed.latency);
    std::printf("  speed-up with the index: median %.1fx, p95 %.1fx (aim >= 10x)\n",
                percentile(plain.latency, 0.5) / percentile(indexed.latency, 0.5),
                percentile(plain.latency, 0.95) / percentile(indexed.latency, 0.95));
    std::printf("  keyword recall: 100 arbitrary rows %.1f%%, keyword condition %.1f%%\n", plain.recall_literal * 100,
                indexed.recall_ours * 100);
    std::printf("\nvector retrieval (top 15 of one owner):\n");
    print_latency("  exact scan, no index (end to end)", vector_plain);
    print_latency("  HNSW, warm, end to end", vector_indexed);
    print_latency("  HNSW, warm, server execution time", server);
    std::printf("  end to end / server: median %.2fx (aim <= 1.3x)\n",
                percentile(vector_indexed, 0.5) / percentile(server, 0.5));
    // The aims are only printed: missing one does not change the exit status.
    return 0;
}
