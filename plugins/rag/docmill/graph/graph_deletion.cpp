/*
 * Removes what one owner's knowledge graph holds for a document, in a single transaction. The
 * source is turned into four patterns, which first delete entities and then relationships;
 * relationships touching a deleted entity go by id in between, and communities left without
 * members go last. The counts are filled in only after the commit, so a failure before it returns
 * a record with just the message.
 */
#include "plugins/rag/docmill/graph/graph_deletion.hpp"

#include <unordered_set>

#include "common/errors.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::graph {

namespace pg = common::pg;

// Makes a text match itself literally under LIKE, where backslash is PostgreSQL's default escape
// character. "a_b%" becomes "a\_b\%"; unescaped, the underscore would also match "axb" and the
// percent sign any ending. The backslash is escaped too, or it would swallow the character after
// it.
std::string like_escaped(const std::string &value) {
    std::string out;
    out.reserve(value.size() + 8);
    for (char c : value) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

namespace {

// The final component under this platform's path rules.
std::string base_name(const std::string &source) {
#ifdef _WIN32
    size_t cut = source.find_last_of("/\\");
#else
    size_t cut = source.rfind('/');
#endif
    return cut == std::string::npos ? source : source.substr(cut + 1);
}

// Both forms match the whole text exactly; a text with a percent sign merely takes the escaped
// LIKE route.
SourcePattern plain_or_like(const std::string &text) {
    if (text.find('%') == std::string::npos) return {text, false};
    return {like_escaped(text), true};
}

}  // namespace

// For "in/a.pdf" the patterns are "a.pdf", "a.pdf_chunk_%", "in/a.pdf" and "in/a.pdf" again. The
// repeat does no harm, as the earlier pass has already deleted its rows. The last pattern differs
// when the source is written with backslashes.
std::vector<SourcePattern> source_patterns(const std::string &document_source) {
    std::string base = base_name(document_source);
    std::string slashed = document_source;
    for (char &c : slashed)
        if (c == '\\') c = '/';
    return {plain_or_like(base),
            {like_escaped(base) + "_chunk_%", true},
            plain_or_like(document_source),
            plain_or_like(slashed)};
}

namespace {

// One matching entry is enough to delete the row, however many other sources it lists. The LIKE
// and the equality variant both take the text first and the owner second, so the caller can switch
// between them with the same parameters.
constexpr const char *ENTITY_DELETE_LIKE =
    "DELETE FROM graph_entities "
    "WHERE EXISTS ( "
    "SELECT 1 FROM unnest(source_documents) as doc "
    "WHERE doc::text LIKE %s "
    ") AND user_id = %s "
    "RETURNING id";
constexpr const char *ENTITY_DELETE_EQUAL =
    "DELETE FROM graph_entities "
    "WHERE %s = ANY(source_documents) AND user_id = %s "
    "RETURNING id";
// The ids travel as one array: a list of placeholders would pass the
// protocol's 65,535-parameter limit for a large document.
constexpr const char *RELATIONSHIP_DELETE_BY_ENTITIES =
    "DELETE FROM graph_relationships "
    "WHERE source_entity_id = ANY(%s) "
    "OR target_entity_id = ANY(%s) "
    "RETURNING id";
constexpr const char *RELATIONSHIP_DELETE_LIKE =
    "DELETE FROM graph_relationships "
    "WHERE EXISTS ( "
    "SELECT 1 FROM unnest(source_documents) as doc "
    "WHERE doc::text LIKE %s "
    ") AND user_id = %s "
    "RETURNING id";
constexpr const char *RELATIONSHIP_DELETE_EQUAL =
    "DELETE FROM graph_relationships "
    "WHERE %s = ANY(source_documents) AND user_id = %s "
    "RETURNING id";
// Communities of any owner: one without an existing member has nothing left to group.
constexpr const char *ORPHAN_COMMUNITY_DELETE =
    "DELETE FROM graph_communities "
    "WHERE NOT EXISTS ( "
    "SELECT 1 FROM graph_entities ge "
    "WHERE ge.id = ANY(graph_communities.entities) "
    ") "
    "RETURNING id";

// A negative row count means none is known and is taken as 0, so it cannot lower the totals.
int64_t affected(const pg::Result &r) { return r.rowcount < 0 ? 0 : r.rowcount; }

GraphDeletionCounts error_record(const std::string &message) {
    GraphDeletionCounts c;
    c.message = message;
    return c;
}

}  // namespace

GraphDeletionCounts delete_document_graph_data(GraphConnections &port, const std::string &document_source,
                                               const std::optional<std::string> &user_id) {
    check_no_nul(document_source, "document_source");
    check_no_nul(user_id, "user_id");
    // There is no fallback owner here: a missing or empty user id ends the call before a
    // connection is borrowed.
    if (!user_id || user_id->empty()) {
        logger().info(std::string("[GraphRAG] 문서 관련 GraphRAG 데이터 삭제 실패: ") + NO_OWNER_MESSAGE);
        return error_record(NO_OWNER_MESSAGE);
    }
    BorrowedConnection db(port);
    if (!db) return error_record(NO_CONNECTION_MESSAGE);
    GraphDeletionCounts counts;
    try {
        const pg::Param owner = pg::Text(*user_id);
        std::vector<SourcePattern> patterns = source_patterns(document_source);

        std::vector<int64_t> ids;
        // Keeps each id once, so `ids.size()` can serve as the entity count.
        std::unordered_set<int64_t> seen;
        for (const SourcePattern &p : patterns) {
            pg::Result r = db.execute(p.like ? ENTITY_DELETE_LIKE : ENTITY_DELETE_EQUAL, {pg::Text(p.text), owner});
            for (const auto &row : r.rows)
                if (int64_t id = row_id(row.at(0)); seen.insert(id).second) ids.push_back(id);
        }
        int64_t entities = static_cast<int64_t>(ids.size());
        int64_t relationships = 0;
        // The ids must come from the deletes' RETURNING rows, since the entities can no longer be
        // looked up. This statement has no owner condition: a relationship goes if either end was
        // deleted.
        if (!ids.empty()) relationships = affected(db.execute(RELATIONSHIP_DELETE_BY_ENTITIES, {ids, ids}));
        // Catches relationships that name the document but join surviving entities. Rows deleted
        // just above are gone by now and are not counted twice: 4 by id and 2 by source make 6.
        for (const SourcePattern &p : patterns)
            relationships += affected(
                db.execute(p.like ? RELATIONSHIP_DELETE_LIKE : RELATIONSHIP_DELETE_EQUAL, {pg::Text(p.text), owner}));
        // Must follow the entity deletes, because it tests which members still exist.
        int64_t communities = affected(db.execute(ORPHAN_COMMUNITY_DELETE));
        db.commit();
        counts.success = true;  // stored from here on, whatever happens next
        counts.entities = entities;
        counts.relationships = relationships;
        counts.communities = communities;
        db.give_back();
    } catch (const std::exception &e) {
        logger().info("[GraphRAG] 문서 관련 GraphRAG 데이터 삭제 실패: " + std::string(e.what()));
        db.give_back_after_failure();
        // An error after the commit, such as one from handing back the connection, falls through
        // and still reports the real counts.
        if (!counts.success) return error_record(e.what());
    }
    logger().info("[GraphRAG] 문서 관련 GraphRAG 데이터 삭제 완료: 엔티티 " + std::to_string(counts.entities) +
                  "개, 관계 " + std::to_string(counts.relationships) + "개, 커뮤니티 " +
                  std::to_string(counts.communities) + "개 (총 " + std::to_string(counts.total()) + "개)");
    return counts;
}

}  // namespace docmill::graph
