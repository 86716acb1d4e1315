/*
 * Picks a search mode from a query's wording and runs the global, local and drift searches over
 * the stored graph. Each search borrows a connection through the port, queries rows for one owner,
 * hands the connection back on success and failure alike, and answers a map whose "results" list
 * holds entities with relationship lines. Local and drift search by the keywords cut from the
 * query, while global does not use the wording at all. Ordinary errors are logged rather than
 * thrown: global and local then answer an empty list, and drift keeps what it has gathered so far.
 */
#include "plugins/rag/docmill/graph/query_modes.hpp"

#include <chrono>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/graph/extraction.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/store/shared_pool.hpp"

namespace docmill::graph {

using common::Value;
namespace pg = common::pg;
namespace text = common::text;

namespace {

// These are looked for as substrings of the lower-cased query, so Latin entries in both lists must
// be written in lower case to match.
const char *const GLOBAL_PATTERNS[] = {"가장", "주요",   "전체",  "모든",    "대부분",  "일반적", "총",
                                       "평균", "트렌드", "경향",  "패턴",    "특징",    "요약",   "개요",
                                       "most", "main",   "major", "overall", "general", "trend",  "pattern"};

// Companies, pointing words and particles, and three business people of our own.
const char *const LOCAL_PATTERNS[] = {"테슬라",    "애플",    "구글",    "마이크로소프트", "tesla", "apple", "google",
                                      "microsoft", "이",      "그",      "해당",           "특정",  "의",    "는",
                                      "가",        "하람 윤", "소율 진", "daon ryu"};

// The first document name of a source entry list: the text before "_chunk_", or the entry whole.
std::string document_of(const std::string &entry) {
    // The first marker decides: "report.pdf_chunk_3" gives "report.pdf", and "a_chunk_1_chunk_2"
    // gives "a".
    size_t at = entry.find("_chunk_");
    return at == std::string::npos ? entry : entry.substr(0, at);
}

std::string shown(const Value &v) { return v.is_string() ? v.get<std::string>() : common::py_str(v); }

// A value in a relationship line: text unchanged, a float as repr, NULL as None.
std::string line_part(const Value &v) {
    if (v.is_number_float()) return text::float_repr(v.get<double>());
    return shown(v);
}

double now_seconds() {
    using namespace std::chrono;
    // Wall-clock time, used only for the durations in the log.
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string secs(double s) { return text::format_fixed(s, 3); }

std::string keyword_list(const std::vector<std::string> &keywords) {
    std::vector<Value> items(keywords.begin(), keywords.end());
    return common::py_str(Value(items));
}

const std::string &query_text(const GraphQuery &q) {
    // The searches call this inside their try blocks, so a query that is not text ends as a logged
    // error and not as an exception for the caller.
    if (!q.text) throw common::TypeError("expected string or bytes-like object, got '" + q.kind + "'");
    return *q.text;
}

pg::Param owner_param(const std::optional<std::string> &user_id) {
    // In SQL a comparison with NULL is not true, so a search without a user id matches no rows
    // instead of the rows of all users.
    if (!user_id) return pg::Null{};
    // PostgreSQL text cannot hold a NUL byte, so the id is checked before it becomes a parameter.
    check_no_nul(*user_id, "user_id");
    return pg::Text(*user_id);
}

// Gathers the first source entry of each member entity, without duplicates; SQL arrays count from
// 1. The outer query must name graph_communities "c". array_agg over no rows gives NULL, which is
// why callers test for an array before reading it.
constexpr const char *SOURCE_DOCS =
    "(SELECT array_agg(DISTINCT e.source_documents[1]) FROM graph_entities e "
    "WHERE e.id = ANY(c.entities) AND e.source_documents IS NOT NULL "
    "AND array_length(e.source_documents, 1) > 0) AS source_docs";

}  // namespace

std::string determine_graphrag_search_mode(const std::string &query) {
    // Global words are tried first and win over local ones: "overall apple sales" is global,
    // "apple sales" is local, and "sales" alone falls through to drift.
    const std::string lowered = text::lower(query);
    for (const char *p : GLOBAL_PATTERNS)
        if (lowered.find(p) != std::string::npos) return "global";
    for (const char *p : LOCAL_PATTERNS)
        if (lowered.find(p) != std::string::npos) return "local";
    return "drift";
}

// Cuts the query into runs of Hangul syllables and runs of Latin letters, keeping runs of at least
// two characters. Any other character, or a switch of script, ends a run: "GPU4 기술 x" gives "기술"
// and "GPU", since "x" is too short. Case and repeated words are kept.
std::vector<std::string> extract_query_keywords(const std::string &query) {
    std::vector<std::string> hangul, latin;
    std::string run_h, run_l;
    // Syllables are counted apart from run_h.size(), because one Hangul syllable takes three bytes
    // in UTF-8 and a byte count would let single syllables through.
    size_t len_h = 0;
    auto flush = [&] {
        if (len_h > 1) hangul.push_back(run_h);
        if (run_l.size() > 1) latin.push_back(run_l);
        run_h.clear();
        run_l.clear();
        len_h = 0;
    };
    for (size_t pos = 0; pos < query.size();) {
        size_t start = pos;
        char32_t c = text::next_cp(query, pos);
        // This range is the block of composed Hangul syllables; separate jamo lie outside it and
        // end a run.
        const bool is_h = c >= 0xAC00 && c <= 0xD7A3;
        const bool is_l = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!is_h) {
            if (len_h > 1) hangul.push_back(run_h);
            run_h.clear();
            len_h = 0;
        }
        if (!is_l) {
            if (run_l.size() > 1) latin.push_back(run_l);
            run_l.clear();
        }
        if (is_h) {
            run_h.append(query, start, pos - start);
            ++len_h;
        }
        // is_l limits c to ASCII letters, so the narrowing cast loses nothing.
        if (is_l) run_l.push_back(static_cast<char>(c));
    }
    // A run that reaches the end of the query has no following character to close it.
    flush();
    std::vector<std::string> out;
    // Hangul words fill the five places first and Latin words take what is left: with four Hangul
    // and three Latin words, only the first Latin word gets in.
    for (auto *list : {&hangul, &latin})
        for (const auto &w : *list)
            if (out.size() < 5) out.push_back(w);
    return out;
}

ConnPtr PoolConnections::take() {
    try {
        return store::get_pool_connection();
    } catch (const std::exception &) {
        // A null connection is the signal for failure here; each search tests for it and raises
        // its own error.
        return nullptr;  // the pool logged why
    }
}

void PoolConnections::give_back(const ConnPtr &conn) { store::return_pool_connection(conn); }

// ---- global ------------------------------------------------------------------------

Value perform_global_search(GraphConnections &port, const GraphQuery &query,
                            const std::optional<std::string> &user_id) {
    Value results = Value::array();
    try {
        logger().info("🌍 [Global Search] 시작: " + query.shown);
        BorrowedConnection db(port);
        logger().info("🌍 [Global Search] DocumentProcessor DB 풀에서 연결 획득");
        // Thrown before the inner try, so the path that returns a connection is not entered when
        // there is none.
        if (!db) throw common::TypeError("'NoneType' object has no attribute 'cursor'");
        try {
            // The query text takes no part in this statement: the answer is the owner's five
            // communities with the lowest level, whatever was asked.
            pg::Result rows =
                db.execute(std::string("SELECT c.name, c.description, c.level, c.properties, ") + SOURCE_DOCS +
                               " FROM graph_communities c WHERE c.user_id = %s "
                               "ORDER BY c.level ASC LIMIT 5",
                           {owner_param(user_id)});
            for (size_t i = 0; i < rows.rows.size(); ++i) {
                Value name = rows.value(i, 0), description = rows.value(i, 1), level = rows.value(i, 2),
                      properties = rows.value(i, 3), docs = rows.value(i, 4);
                Value sources = Value::array();
                if (docs.is_array())
                    for (const Value &d : docs)
                        if (d.is_string() && !d.get_ref<const std::string &>().empty())
                            sources.push_back(document_of(d.get<std::string>()));
                // With no usable document the community's own name stands in, so the source list
                // is not left empty.
                if (sources.empty()) sources.push_back(name);
                Value entity = Value::object();
                entity["name"] = "커뮤니티: " + shown(name);
                entity["type"] = "community";
                entity["description"] = common::truthy(description) ? description : Value("커뮤니티 설명");
                entity["source_documents"] = std::move(sources);
                // Communities carry no relationship rows here, so the level and the properties are
                // written as two description lines to give the same shape as a local result.
                Value rels = Value::array();
                rels.push_back({{"description", "레벨 " + shown(level)}});
                rels.push_back(
                    {{"description", common::truthy(properties) ? common::py_str(properties) : "커뮤니티 속성"}});
                results.push_back({{"entity", std::move(entity)}, {"relationships", std::move(rels)}});
            }
            db.give_back();
        } catch (...) {
            // Catching everything returns the connection even for exceptions not derived from
            // std::exception, which the outer handler lets through.
            db.give_back_after_failure();
            throw;
        }
        logger().info("🌍 [Global Search] DocumentProcessor DB 풀에 연결 반환");
        logger().info("🌍 [Global Search] 완료: " + std::to_string(results.size()) + "개 커뮤니티");
        return {{"results", std::move(results)}};
    } catch (const std::exception &e) {
        logger().info("❌ [Global Search] 오류: " + std::string(e.what()));
        // Answers a fresh list, so communities gathered before the error are dropped.
        return {{"results", Value::array()}};
    }
}

// ---- local -------------------------------------------------------------------------

namespace {

// The operator ~* is PostgreSQL's case-insensitive regular expression match. There is no ORDER BY,
// so which three rows come back is up to the database.
constexpr const char *LOCAL_ENTITIES =
    "SELECT name, type, description, source_documents FROM graph_entities "
    "WHERE user_id = %s AND (name ~* %s OR description ~* %s) LIMIT 3";

// A relationship one of whose ends is named like the entity: its id is
// found through the name index and the end indexes (one lookup per end),
// never by reading all of the owner's relationships.
constexpr const char *LOCAL_RELATIONSHIPS =
    "SELECT e1.name AS source_name, e2.name AS target_name, r.description, r.weight "
    "FROM graph_relationships r "
    "JOIN graph_entities e1 ON r.source_entity_id = e1.id "
    "JOIN graph_entities e2 ON r.target_entity_id = e2.id "
    "WHERE r.user_id = %s AND r.id IN ("
    "SELECT rs.id FROM graph_relationships rs JOIN graph_entities s ON rs.source_entity_id = s.id WHERE s.name = %s "
    "UNION "
    "SELECT rt.id FROM graph_relationships rt JOIN graph_entities t ON rt.target_entity_id = t.id WHERE t.name = %s) "
    "ORDER BY r.weight DESC LIMIT 3";

// Supplies the type name for the traceback-like log entry; an unlisted exception is reported as
// RuntimeError.
std::string error_kind(const std::exception &e) {
    if (dynamic_cast<const common::DatabaseError *>(&e)) return "DatabaseError";
    if (dynamic_cast<const common::TypeError *>(&e)) return "TypeError";
    if (dynamic_cast<const common::ValueError *>(&e)) return "ValueError";
    return "RuntimeError";
}

}  // namespace

Value perform_local_search(GraphConnections &port, const GraphQuery &query, const std::optional<std::string> &user_id) {
    try {
        const double t_start = now_seconds();
        logger().info("🎯 [Local Search] 시작: " + query.shown);
        const double t0 = now_seconds();
        BorrowedConnection db(port);
        const double t1 = now_seconds();
        logger().info("🎯 [Local Search] DB 연결 획득: " + secs(t1 - t0) + "s");
        try {
            if (!db) throw common::TypeError("'NoneType' object has no attribute 'cursor'");
            const double t2 = now_seconds();
            // Throws for a query that is not text, before any statement is sent.
            const std::vector<std::string> keywords = extract_query_keywords(query_text(query));
            const double t3 = now_seconds();
            logger().info("🎯 [Local Search] 키워드 추출: " + secs(t3 - t2) + "s, 키워드: " + keyword_list(keywords));
            const pg::Param owner = owner_param(user_id);
            Value results = Value::array();
            double total_relations = 0;
            for (const std::string &kw : keywords) {
                const double t4 = now_seconds();
                // In PostgreSQL \m and \M match the start and end of a word, so "GPU" finds "gpu
                // cluster" but not "GPUs". Keywords hold only letters and Hangul syllables, so
                // nothing needs escaping; widening extract_query_keywords would change that.
                const std::string pattern = "\\m" + kw + "\\M";
                pg::Result entities = db.execute(LOCAL_ENTITIES, {owner, pattern, pattern});
                const double t5 = now_seconds();
                logger().info("🎯 [Local Search] 엔티티 검색 ('" + kw + "'): " + secs(t5 - t4) +
                              "s, 결과: " + std::to_string(entities.rows.size()) + "개");
                int64_t entity_count = 0;
                for (size_t i = 0; i < entities.rows.size(); ++i) {
                    ++entity_count;
                    Value name = entities.value(i, 0);
                    const double t6 = now_seconds();
                    // Runs once per entity found, so five keywords with three entities each cost 5
                    // + 15 = 20 statements. The inner lookups match the name for any owner; the
                    // outer r.user_id condition is what limits the rows to this one. An entity
                    // matched by two keywords is queried and listed twice.
                    pg::Result rels = db.execute(LOCAL_RELATIONSHIPS, {owner, param_of(name), param_of(name)});
                    const double t7 = now_seconds();
                    total_relations += t7 - t6;
                    logger().info("🎯 [Local Search] 관계 검색 ('" + shown(name) + "'): " + secs(t7 - t6) +
                                  "s, 결과: " + std::to_string(rels.rows.size()) + "개");
                    // Each row becomes one line: ends A and B, description "uses" and weight 0.5
                    // read "A → B: uses (가중치: 0.5)".
                    Value lines = Value::array();
                    for (size_t j = 0; j < rels.rows.size(); ++j)
                        lines.push_back(
                            {{"description", line_part(rels.value(j, 0)) + " → " + line_part(rels.value(j, 1)) + ": " +
                                                 line_part(rels.value(j, 2)) +
                                                 " (가중치: " + line_part(rels.value(j, 3)) + ")"}});
                    Value entity = Value::object();
                    entity["name"] = name;
                    entity["type"] = entities.value(i, 1);
                    entity["description"] = entities.value(i, 2);
                    // Passed on as stored; unlike the global search, the "_chunk_" endings are not
                    // cut off.
                    entity["source_documents"] = entities.value(i, 3);
                    results.push_back({{"entity", std::move(entity)}, {"relationships", std::move(lines)}});
                }
                logger().info("🎯 [Local Search] '" + kw + "' 엔티티 " + std::to_string(entity_count) +
                              "개에서 관계 검색 총 " + secs(now_seconds() - t4) + "s 소요");
            }
            const double t8 = now_seconds();
            // Given back as soon as the last statement is done, so the closing log lines do not
            // hold a connection.
            db.give_back();
            const double t9 = now_seconds();
            logger().info("🎯 [Local Search] DB 연결 반환: " + secs(t9 - t8) + "s");
            logger().info("🎯 [Local Search] 완료: " + std::to_string(results.size()) + "개 엔티티, 총 " +
                          secs(now_seconds() - t_start) + "s (관계검색: " + secs(total_relations) + "s)");
            return {{"results", std::move(results)}};
        } catch (...) {
            db.give_back_after_failure();
            throw;
        }
    } catch (const std::exception &e) {
        logger().info("❌ [Local Search] 오류: " + std::string(e.what()));
        logger().info("Traceback (most recent call last):\n  File \"perform_local_search\", in native code\n" +
                      error_kind(e) + ": " + e.what());
        // A failure on a later keyword also discards the entities found for earlier ones.
        return {{"results", Value::array()}};
    }
}

// ---- drift -------------------------------------------------------------------------

Value perform_drift_search(GraphConnections &port, const GraphQuery &query, const std::optional<std::string> &user_id) {
    logger().info("🌊 [DRIFT Search] 시작: " + query.shown);
    // Runs to its end first and returns its own connection before the next one is borrowed, so one
    // drift search does not hold two at once. Both its normal and its error answer contain
    // "results", which the code below appends to.
    Value local = perform_local_search(port, query, user_id);
    try {
        BorrowedConnection db(port);
        try {
            if (!db) throw common::TypeError("'NoneType' object has no attribute 'cursor'");
            // Counts the communities of all owners. It only decides whether the keyword statements
            // are worth sending; those filter by owner themselves.
            pg::Result counted = db.execute("SELECT COUNT(*) FROM graph_communities");
            const int64_t count = row_id(counted.rows.at(0).at(0));
            if (count == 0) {
                logger().info("🌊 [DRIFT Search] 커뮤니티 데이터 없음 (" + std::to_string(count) +
                              "개), 커뮤니티 검색 건너뜀");
                // This early exit needs its own return of the connection, because it skips the one
                // after the loop.
                db.give_back();
                return local;
            }
            logger().info("🌊 [DRIFT Search] 커뮤니티 " + std::to_string(count) + "개 발견, 검색 시작");
            logger().info("🌊 [DRIFT Search] DocumentProcessor DB 풀에서 연결 획득");
            const std::vector<std::string> keywords = extract_query_keywords(query_text(query));
            const pg::Param owner = owner_param(user_id);
            // A reference into local, so each community is added to the answer at once and stays
            // there if a later keyword fails.
            Value &results = local["results"];
            for (const std::string &kw : keywords) {
                // LIKE with a percent sign on both sides matches inside words too, which is looser
                // than the whole-word match of the local search. With two rows per keyword, at
                // most 5 x 2 = 10 communities are added.
                const std::string pattern = "%" + kw + "%";
                pg::Result rows =
                    db.execute(std::string("SELECT c.name, c.description, c.level, c.entities, ") + SOURCE_DOCS +
                                   " FROM graph_communities c WHERE c.user_id = %s AND "
                                   "(LOWER(c.name) LIKE LOWER(%s) OR LOWER(c.description) LIKE "
                                   "LOWER(%s)) LIMIT 2",
                               {owner, pattern, pattern});
                for (size_t i = 0; i < rows.rows.size(); ++i) {
                    Value name = rows.value(i, 0), description = rows.value(i, 1), level = rows.value(i, 2),
                          members = rows.value(i, 3), docs = rows.value(i, 4);
                    const Value desc = common::truthy(description) ? description : Value("커뮤니티 설명");
                    // Only the first document names the source, with its "_chunk_" ending removed;
                    // the whole unshortened list goes into the metadata below.
                    std::string source = "Unknown";
                    if (docs.is_array() && !docs.empty() && docs[0].is_string() &&
                        !docs[0].get_ref<const std::string &>().empty())
                        source = document_of(docs[0].get<std::string>());
                    Value item = Value::object();
                    item["content"] = "커뮤니티: " + shown(name) + "\n설명: " + shown(desc) + "\n레벨: " + shown(level);
                    item["entity"] = {{"name", "관련 커뮤니티: " + shown(name)},
                                      {"type", "community_context"},
                                      {"description", desc}};
                    item["relationships"] = Value::array({{{"description", "커뮤니티 레벨 " + shown(level)}}});
                    Value metadata = Value::object();
                    metadata["source"] = source;
                    metadata["is_graphrag_result"] = true;
                    metadata["result_type"] = "community_context";
                    metadata["community_entities"] = members;
                    metadata["source_documents"] = docs;
                    // Fixed figures, not measured against the query: each community added here
                    // carries the same scores, so they do not rank one above another.
                    metadata["scores"] = {{"keyword_precision", 0.5},
                                          {"semantic_relevance", 0.6},
                                          {"content_quality", 0.8},
                                          {"recency_score", 1.0}};
                    metadata["final_score"] = 0.675;
                    item["metadata"] = std::move(metadata);
                    results.push_back(std::move(item));
                }
            }
            db.give_back();
            logger().info("🌊 [DRIFT Search] DB 연결 반환 완료");
        } catch (...) {
            db.give_back_after_failure();
            throw;
        }
    } catch (const std::exception &e) {
        // Not rethrown: the local results, and any communities already appended, are still
        // returned.
        logger().info("❌ [DRIFT Search] 커뮤니티 확장 오류: " + std::string(e.what()));
    }
    const Value *results = common::member(local, "results");
    logger().info("🌊 [DRIFT Search] 완료: " + std::to_string(results && results->is_array() ? results->size() : 0) +
                  "개 결과");
    return local;
}

}  // namespace docmill::graph
