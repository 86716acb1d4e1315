// Entity search over one owner's knowledge graph: entities whose name or
// description holds the query (letter case ignored), those matched by name
// first and shorter names first, each with its five heaviest outgoing
// relationships and their targets. Reads only; the connection goes back with
// its transaction ended on every way out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/pg/params.hpp"
#include "common/pg/result.hpp"
#include "plugins/rag/docmill/graph/graph_store.hpp"

namespace docmill::graph {

struct EntitySearch {
    enum class Outcome { found, not_connected, failed } outcome = Outcome::failed;
    // Columns id, name, type, description, properties, source_documents.
    common::pg::Result entities;
    // Per entity row: relationship_type, description, weight, target_name, target_type, target_desc.
    std::vector<common::pg::Result> relationships;
    std::string error;
};

// The error of a search that names no owner: nothing is read, since the rows
// of every user would otherwise answer.
inline constexpr const char *SEARCH_NO_OWNER = "user_id가 지정되지 않아 검색하지 않았습니다";

// `port` null: the processor has no store. Logs the start, completion and
// failure lines.
EntitySearch search_entities(GraphConnections *port, const std::string &query, const common::pg::Param &top_k,
                             const std::optional<std::string> &user_id);

}  // namespace docmill::graph
