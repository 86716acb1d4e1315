// The knowledge graph's query modes: the choice of mode for a question, the
// global mode (the user's communities of lowest level), the local mode (the
// user's entities holding the question's keywords as whole words, with their
// heaviest relationships) and the drift mode (the local answer widened by the
// user's communities that name a keyword). Each answers a GraphQueryResult
// record and never throws an ordinary error; its connection goes back with
// the transaction ended on every way out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "plugins/rag/docmill/graph/graph_store.hpp"

namespace docmill::graph {

// "global", "local" or "drift" by substring tests on the lower-cased query.
std::string determine_graphrag_search_mode(const std::string &query);

// At most five words: runs of two or more Hangul syllables, then runs of two
// or more ASCII letters, each in the order they stand in the query.
std::vector<std::string> extract_query_keywords(const std::string &query);

// The query as the modes receive it: its text when it is a text (nullopt
// otherwise) and its printed form for the log lines.
struct GraphQuery {
    std::optional<std::string> text;
    std::string shown;
    std::string kind = "str";  // the value's type name, for the failure when it is not a text
};

// The pool's connection of the calling thread, given back to the pool.
class PoolConnections final : public GraphConnections {
  public:
    ConnPtr take() override;
    void give_back(const ConnPtr &conn) override;
};

common::Value perform_global_search(GraphConnections &port, const GraphQuery &query,
                                    const std::optional<std::string> &user_id);
common::Value perform_local_search(GraphConnections &port, const GraphQuery &query,
                                   const std::optional<std::string> &user_id);
common::Value perform_drift_search(GraphConnections &port, const GraphQuery &query,
                                   const std::optional<std::string> &user_id);

}  // namespace docmill::graph
