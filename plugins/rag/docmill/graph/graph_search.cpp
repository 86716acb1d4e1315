/*
 * Looks up one user's entities with an ILIKE query, then runs one join per entity found to fetch
 * its outgoing relationships, all on a single borrowed connection. The arguments are checked
 * before borrowing, so a search without an owner or with a NUL in its text costs no connection.
 * Results pair up by position: relationships[i] belongs to entities.rows[i]. Ordinary errors while
 * checking or querying become an outcome with a text instead of reaching the caller.
 */
#include "plugins/rag/docmill/graph/graph_search.hpp"

#include "common/errors.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::graph {

namespace pg = common::pg;

namespace {

// The query's own "%" and "_" stay wildcards: the pattern is the query as given.
constexpr const char *ENTITY_QUERY = R"(
                SELECT id, name, type, description, properties, source_documents
                FROM graph_entities
                WHERE user_id = %s AND (name ILIKE %s OR description ILIKE %s)
                ORDER BY
                    CASE WHEN name ILIKE %s THEN 1 ELSE 2 END,
                    LENGTH(name)
                LIMIT %s
            )";

// The owner is tested on the relationship and again on the target entity, so an edge that leads to
// another user's entity is dropped.
constexpr const char *RELATIONSHIP_QUERY = R"(
                    SELECT r.relationship_type, r.description, r.weight,
                           e2.name as target_name, e2.type as target_type, e2.description as target_desc
                    FROM graph_relationships r
                    JOIN graph_entities e2 ON r.target_entity_id = e2.id
                    WHERE r.source_entity_id = %s AND r.user_id = %s AND e2.user_id = %s
                    ORDER BY r.weight DESC
                    LIMIT 5
                )";

EntitySearch failed(const std::string &error) {
    logger().info("[GraphRAG] Graph 검색 실패: " + error);
    EntitySearch s;
    s.outcome = EntitySearch::Outcome::failed;
    s.error = error;
    return s;
}

}  // namespace

EntitySearch search_entities(GraphConnections *port, const std::string &query, const pg::Param &top_k,
                             const std::optional<std::string> &user_id) {
    logger().info("[GraphRAG] Graph 검색 시작: " + query);
    if (!port) return failed("'NoneType' object has no attribute 'get_connection'");
    if (!user_id || user_id->empty()) return failed(SEARCH_NO_OWNER);
    // The checks throw ValueError; this separate try turns it into a failed outcome while there is
    // still no connection to return.
    try {
        check_no_nul(query, "query");
        check_no_nul(*user_id, "user_id");
    } catch (const std::exception &e) {
        return failed(e.what());
    }
    BorrowedConnection db(*port);
    if (!db) {
        EntitySearch s;
        s.outcome = EntitySearch::Outcome::not_connected;
        s.error = "데이터베이스 연결 실패";
        return s;
    }
    try {
        // The query "ab" becomes "%ab%", and an empty query becomes "%%", which matches any name
        // that is not NULL. The pattern is bound three times: twice for the filter, once for the
        // ranking.
        const std::string pattern = "%" + query + "%";
        EntitySearch s;
        s.entities = db.execute(ENTITY_QUERY, {pg::Text(*user_id), pattern, pattern, pattern, top_k});
        // An entity without relationships still adds an empty result, which keeps the two lists
        // aligned.
        for (const auto &row : s.entities.rows)
            s.relationships.push_back(
                db.execute(RELATIONSHIP_QUERY, {row_id(row[0]), pg::Text(*user_id), pg::Text(*user_id)}));
        // Comes before the outcome is set: if giving back throws, the rows are discarded and the
        // search reports failure.
        db.give_back();
        s.outcome = EntitySearch::Outcome::found;
        logger().info("[GraphRAG] Graph 검색 완료: " + std::to_string(s.entities.rows.size()) + "개 엔티티 발견");
        return s;
    } catch (const std::exception &e) {
        db.give_back_after_failure();
        return failed(e.what());
    }
}

}  // namespace docmill::graph
