/*
 * Stores one entity or one relationship for one owner. Both public functions check their texts for
 * NUL, wrap the parameter list in a lambda and pass it with their SQL to write_one, which holds
 * the shared control flow. There the owner is resolved first, the connection borrowed next, and
 * the lambda called only once an owner is known. The id from RETURNING is read before the commit,
 * and the returned optional tells whether that commit went through.
 */
#include "plugins/rag/docmill/graph/graph_writes.hpp"

#include "common/errors.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::graph {

namespace pg = common::pg;

namespace {

// The statement texts keep their layout: they are what the server's activity
// view and log show for these writes.
constexpr const char *ENTITY_UPSERT = R"(
                INSERT INTO graph_entities (name, type, description, properties, source_documents, user_id)
                VALUES (%s, %s, %s, %s, %s, %s)
                ON CONFLICT (name, type, user_id)
                DO UPDATE SET
                    description = EXCLUDED.description,
                    properties = EXCLUDED.properties,
                    source_documents = array_cat(
                        COALESCE(graph_entities.source_documents, ARRAY[]::text[]),
                        EXCLUDED.source_documents
                    ),
                    updated_at = CURRENT_TIMESTAMP
                RETURNING id;
            )";

constexpr const char *RELATIONSHIP_INSERT = R"(
                INSERT INTO graph_relationships
                (source_entity_id, target_entity_id, relationship_type, description, weight, properties, source_documents, user_id)
                VALUES (%s, %s, %s, %s, %s, %s, %s, %s)
                RETURNING id;
            )";

// An empty list becomes an array without items, not NULL, so array_cat in the upsert has an array
// to append.
pg::Param text_array(const std::vector<std::string> &items) {
    pg::TextArray a;
    a.items.assign(items.begin(), items.end());
    return a;
}

// Throws while the parameters are being built, which happens inside write_one's try. A bad map is
// therefore logged and gives nullopt, unlike a NUL, which is thrown to the caller.
pg::Param json_of(const JsonArgument &arg) {
    if (!arg.error.empty()) throw common::TypeError(arg.error);
    return pg::json_param(arg.value);
}

// Both statements end in RETURNING id, and the upsert yields a row whether it inserted or updated,
// so a missing row means failure.
int64_t returned_id(const pg::Result &r) {
    if (r.rows.empty() || r.rows[0].empty()) throw common::RuntimeError("no id returned");
    return row_id(r.rows[0][0]);
}

// The shared steps of both writes: borrow, resolve the owner, one statement,
// commit, give back. `build` makes the parameters for the resolved owner.
template <class Build>
std::optional<int64_t> write_one(GraphConnections &port, const std::optional<std::string> &given_user,
                                 const std::optional<std::string> &store_user, const char *sql, Build build,
                                 const char *missing_user_line, const char *failure_line) {
    // A given user of "" with a store user "u1" resolves to "u1". The check after it matters for
    // the store's user, which the callers have not checked.
    std::optional<std::string> owner = effective_user(given_user, store_user);
    check_no_nul(owner, "user_id");
    BorrowedConnection db(port);
    if (!db) return std::nullopt;
    // Declared outside the try so that the catch block can see whether the commit was reached.
    std::optional<int64_t> id;
    try {
        // Without an owner nothing is executed: the line is logged with "None" or the empty text,
        // and the connection goes straight back.
        if (!owner || owner->empty()) {
            logger().error(std::string(missing_user_line) + (owner ? *owner : std::string("None")));
            db.give_back();
            return std::nullopt;
        }
        pg::Result r = db.execute(sql, build(*owner));
        // Must precede the commit: if the id is missing or unreadable this throws, and the row is
        // rolled back, not stored without the caller learning its id.
        int64_t stored = returned_id(r);
        db.commit();
        id = stored;  // stored from here on, whatever happens next
        db.give_back();
        return id;
    } catch (const std::exception &e) {
        logger().info(std::string(failure_line) + e.what());
        db.give_back_after_failure();
        // Still empty when the failure came before or during the commit; holds the row's id when
        // only giving the connection back failed.
        return id;
    }
}

}  // namespace

// Writing an existing name and type again replaces description and properties but appends the
// sources: a row with {a} written with {b} ends as {a,b}, and repeated entries are kept.
std::optional<int64_t> add_entity(GraphConnections &port, const EntityWrite &entity,
                                  const std::optional<std::string> &store_user) {
    check_no_nul(entity.name, "name");
    check_no_nul(entity.entity_type, "entity_type");
    check_no_nul(entity.description, "description");
    check_no_nul(entity.source_docs, "source_docs");
    check_no_nul(entity.user_id, "user_id");
    // Captures the entity by reference, which is fine because write_one calls it before returning.
    // The order must follow the %s placeholders of ENTITY_UPSERT.
    auto build = [&](const std::string &owner) {
        return std::vector<pg::Param>{entity.name,
                                      entity.entity_type,
                                      entity.description,
                                      json_of(entity.properties),
                                      text_array(entity.source_docs),
                                      pg::Text(owner)};
    };
    return write_one(port, entity.user_id, store_user, ENTITY_UPSERT, build,
                     "[GraphRAG] user_id가 설정되지 않았습니다: ", "[GraphRAG] 엔티티 추가 실패: ");
}

std::optional<int64_t> add_relationship(GraphConnections &port, const RelationshipWrite &rel,
                                        const std::optional<std::string> &store_user) {
    // Ids, type and weight are parameters that may hold text, so they are checked like the other
    // fields.
    check_no_nul(rel.source_entity_id, "source_entity_id");
    check_no_nul(rel.target_entity_id, "target_entity_id");
    check_no_nul(rel.rel_type, "rel_type");
    check_no_nul(rel.description, "description");
    check_no_nul(rel.weight, "weight");
    check_no_nul(rel.source_docs, "source_docs");
    check_no_nul(rel.user_id, "user_id");
    auto build = [&](const std::string &owner) {
        // Eight values in the column order of RELATIONSHIP_INSERT; binding is by position, so a
        // swap of source and target would reverse the edge.
        return std::vector<pg::Param>{
            rel.source_entity_id,    rel.target_entity_id,        rel.rel_type,   rel.description, rel.weight,
            json_of(rel.properties), text_array(rel.source_docs), pg::Text(owner)};
    };
    return write_one(port, rel.user_id, store_user, RELATIONSHIP_INSERT, build,
                     "[GraphRAG] user_id가 설정되지 않았습니다 (relationship): ", "[GraphRAG] 관계 추가 실패: ");
}

}  // namespace docmill::graph
