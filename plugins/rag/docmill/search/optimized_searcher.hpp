// The stand-alone searcher's life cycle: its own connection (opened outside
// the pool, in a read transaction of its own), its start, search and stop.
// Everything the host owns (connection settings, the embedding model, the
// owner id, the thresholds, the log) comes through SearcherHost, so the whole
// cycle runs on a worker thread: the binding's awaitables hand it to the async
// bridge and only the host calls take the GIL.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/pg/connection.hpp"
#include "plugins/rag/docmill/search/searcher_scoring.hpp"

namespace docmill::search {

// The searcher's connection as its caller sees it: `closed` as DB-API reports
// it. close() blocks on the server: call without the GIL.
struct SearcherConnection {
    std::shared_ptr<common::pg::Connection> conn;

    int closed() const { return conn ? conn->closed() : 1; }
    void close() {
        if (conn) conn->close();
    }
};

// The owner id as the statement binds it and as hits report it.
struct Owner {
    common::pg::Param param;
    common::Value value;
};

class SearcherHost {
  public:
    virtual ~SearcherHost() = default;
    // get_db_connection_config() of the module.
    virtual common::Value connection_config() = 0;
    // Fetches the embedding model for the searcher's settings and keeps it.
    virtual void load_model() = 0;
    virtual bool has_model() = 0;
    // The query's vector through the kept model; throws the model's error.
    virtual std::vector<double> embed_query() = 0;
    virtual Owner owner() = 0;
    // str() of the owner id, for the log lines.
    virtual std::string owner_text() = 0;
    // A threshold of the searcher's settings; a lookup that fails is kept as
    // the threshold's error.
    virtual Threshold threshold(const char *key, double fallback) = 0;
};

// One search's own inputs, read when the search was asked for.
struct SearchRequest {
    std::optional<std::string> query_text;  // none: the query is not a str
    std::string query_kind;                 // type name of the query
    common::pg::Param limit;                // top_k as bound
    std::optional<int64_t> limit_count;     // top_k as a slice bound (none: all)
    std::string limit_error;                // non-empty: top_k cannot bound a slice
};

class OptimizedSearcher {
  public:
    ~OptimizedSearcher();

    // Opens a new connection (closing the one before) and fetches the model;
    // logs and throws on failure.
    void initialize(SearcherHost &host);
    // Closes the connection; never throws an ordinary error.
    void cleanup(SearcherHost &host);
    // Scored, filtered and ranked hits; initializes first when needed. An
    // ordinary failure is logged and gives no hits. The read transaction ends
    // either way.
    std::vector<common::Value> search(SearcherHost &host, const SearchRequest &request);

    // The current connection (none before initialize and after cleanup).
    std::shared_ptr<SearcherConnection> connection() const;

  private:
    // Guards only the pointer: held for a copy or a swap, never across a wait.
    mutable std::mutex mu_;
    std::shared_ptr<SearcherConnection> connection_;
};

}  // namespace docmill::search
