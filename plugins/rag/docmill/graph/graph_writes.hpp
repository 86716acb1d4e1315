// The two writes of the knowledge-graph store: one entity merged into its
// owner's row of the same name and type, one relationship always added as a
// new row. Each is one statement and one commit on a borrowed connection and
// answers the row's id, or nothing (logged) when nothing could be written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/pg/params.hpp"
#include "plugins/rag/docmill/graph/graph_store.hpp"

namespace docmill::graph {

// A map argument bound as one JSON value; an empty or absent map is written
// as {}. `error` holds why the caller's value could not become JSON: the
// write then fails with that text as a refused statement would.
struct JsonArgument {
    common::Value value = common::Value::object();
    std::string error;
};

// Name, type and description are bound as given (text, or the value a model
// reply held there): a value the column cannot take fails the write.
struct EntityWrite {
    common::pg::Param name = common::pg::Text();
    common::pg::Param entity_type = common::pg::Text();
    common::pg::Param description = common::pg::Null{};
    JsonArgument properties;
    std::vector<std::string> source_docs;
    std::optional<std::string> user_id;
};

struct RelationshipWrite {
    common::pg::Param source_entity_id;
    common::pg::Param target_entity_id;
    common::pg::Param rel_type = common::pg::Text("RELATED_TO");
    common::pg::Param description = common::pg::Null{};
    common::pg::Param weight = 1.0;  // bound as the caller gave it: the database judges it
    JsonArgument properties;
    std::vector<std::string> source_docs;
    std::optional<std::string> user_id;
};

// `store_user` is the owner written when the write names none (the store's
// user_id; null where a caller wants no fallback). A text holding a NUL is
// common::ValueError before anything is borrowed; every other failure is
// logged and gives nullopt. A failure after the commit (giving the connection
// back) is logged, and the stored row's id is still returned.
std::optional<int64_t> add_entity(GraphConnections &port, const EntityWrite &entity,
                                  const std::optional<std::string> &store_user);
std::optional<int64_t> add_relationship(GraphConnections &port, const RelationshipWrite &relationship,
                                        const std::optional<std::string> &store_user);

}  // namespace docmill::graph
