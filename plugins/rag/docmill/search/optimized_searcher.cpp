/*
 * Keeps one database connection behind a mutex-guarded pointer and answers vector searches over
 * it. A search initializes first when the connection or the model is absent, then embeds the
 * query, fetches the nearest chunks, scores each one, selects by threshold and ends the read
 * transaction. The lock covers only the pointer, so a search works on its own shared copy while
 * initialize or cleanup may replace the member.
 */
#include "plugins/rag/docmill/search/optimized_searcher.hpp"

#include "common/errors.hpp"
#include "plugins/rag/docmill/search/searcher_query.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::search {

namespace {

// Ends the search's read transaction, so a rejected statement does not poison
// the next search and the connection never idles inside a transaction.
void end_transaction(const std::shared_ptr<common::pg::Connection> &conn) {
    // The pointer is null when search found no connection to work on, and there is then no
    // transaction to end.
    if (!conn || conn->closed()) return;
    try {
        conn->rollback();
    } catch (const std::exception &) {
        // A broken connection fails the next search on its own.
    }
}

}  // namespace

OptimizedSearcher::~OptimizedSearcher() {
    // The connection is the searcher's alone: it does not outlive it.
    if (connection_) connection_->close();
}

std::shared_ptr<SearcherConnection> OptimizedSearcher::connection() const {
    std::lock_guard<std::mutex> lock(mu_);
    return connection_;
}

void OptimizedSearcher::initialize(SearcherHost &host) {
    try {
        auto conn = common::pg::open_direct(host.connection_config());
        std::shared_ptr<SearcherConnection> previous;
        {
            // The old connection is moved out under the lock but closed after it, because close()
            // waits on the server and would hold up callers of connection().
            std::lock_guard<std::mutex> lock(mu_);
            previous = std::move(connection_);
            connection_ = std::make_shared<SearcherConnection>(SearcherConnection{conn});
        }
        if (previous) previous->close();
        // With autocommit off the first statement opens a transaction, which end_transaction later
        // rolls back.
        conn->set_autocommit(false);
        // The connection is already stored when this throws; a later search that finds has_model()
        // false runs initialize again, which closes it and opens another.
        host.load_model();
        logger().info("독립 검색기 초기화 완료: 사용자 " + host.owner_text());
    } catch (const std::exception &e) {
        logger().error(std::string("독립 검색기 초기화 실패: ") + e.what());
        throw;
    }
}

void OptimizedSearcher::cleanup(SearcherHost &host) {
    try {
        std::shared_ptr<SearcherConnection> conn;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // The move leaves connection_ null, so a second cleanup closes nothing and the next
            // search initializes again.
            conn = std::move(connection_);
        }
        if (conn) conn->close();
        logger().info("독립 검색기 정리 완료: 사용자 " + host.owner_text());
    } catch (const std::exception &e) {
        logger().error(std::string("독립 검색기 정리 실패: ") + e.what());
    }
}

std::vector<common::Value> OptimizedSearcher::search(SearcherHost &host, const SearchRequest &request) {
    if (!connection() || !host.has_model()) initialize(host);
    auto current = connection();
    // Null when a cleanup on another thread came after the check above. The throw for that sits
    // inside the try block, so it ends as a logged failure with no hits.
    std::shared_ptr<common::pg::Connection> conn = current ? current->conn : nullptr;
    try {
        std::string vector_text = vector_literal(host.embed_query());
        Owner owner = host.owner();
        if (!conn) throw common::InterfaceError("connection already closed");
        std::vector<common::Value> hits;
        for (const auto &row : fetch_nearest_chunks(*conn, vector_text, owner.param, request.limit)) {
            common::Value hit = build_hit(row, owner.value);
            // A scoring error is logged and the hit still goes into the list; a query that is not
            // a string gets the error text without any scoring.
            std::string error = request.query_text ? score_hit(hit, *request.query_text)
                                                   : "'" + request.query_kind + "' object has no attribute 'lower'";
            if (!error.empty()) logger().error("4-score 평가 실패: " + error);
            hits.push_back(std::move(hit));
        }

        ThresholdSet thresholds{host.threshold("RAG_KEYWORD_PRECISION_THRESHOLD", 0.1),
                                host.threshold("RAG_SEMANTIC_RELEVANCE_THRESHOLD", 0.15),
                                host.threshold("RAG_CONTENT_QUALITY_THRESHOLD", 0.3)};
        std::vector<HitScores> scores;
        for (const auto &hit : hits) scores.push_back(hit_scores(hit));
        // A top_k that cannot bound a slice fails only here, after fetching and scoring, and the
        // handler below turns it into an empty result.
        if (!request.limit_error.empty()) throw common::TypeError(request.limit_error);
        std::vector<size_t> chosen = select_hits(scores, thresholds, request.limit_count);

        end_transaction(conn);
        std::vector<common::Value> out;
        out.reserve(chosen.size());
        // The chosen values are indexes into hits, which works because scores was filled in the
        // same order.
        for (size_t k : chosen) out.push_back(std::move(hits[k]));
        return out;
    } catch (const std::exception &e) {
        end_transaction(conn);
        logger().error(std::string("독립 검색 실패: ") + e.what());
    } catch (...) {
        // An interrupt: the transaction still ends, the interrupt goes on.
        end_transaction(conn);
        throw;
    }
    return {};
}

}  // namespace docmill::search
