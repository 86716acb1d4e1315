/*
 * Builds the process's document store on demand and prepares it at start-up. get_global_postgresql
 * wraps a connection pool, publishes the wrapper in g_wrapper and tries out one connection; later
 * calls return the published wrapper. init_postgresql obtains the store that way, then either
 * clears the chunk and graph tables or counts the stored chunks. Failing to get the store gives
 * null, while errors in the clearing or counting step are logged and the store is still returned.
 */
#include "plugins/rag/docmill/store/global_store.hpp"

#include <mutex>

#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/settings/rag_settings.hpp"

namespace docmill::store {

namespace {
// Guards only the pointer g_wrapper; it is not held while the store is built or used.
std::mutex g_mu;
WrapperPtr g_wrapper;  // `_global_pg_wrapper`
}  // namespace

WrapperPtr global_pg_wrapper() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_wrapper;
}

WrapperPtr get_global_postgresql(PoolPtr db_pool) {
    // Once a store exists, db_pool is ignored and the existing store is returned.
    if (WrapperPtr w = global_pg_wrapper()) return w;
    try {
        // The shared pool is requested even when the caller brings its own; db_pool then takes
        // precedence for the wrapper.
        if (!global_db_pool()) init_global_db_pool();
        PoolPtr pool = db_pool ? db_pool : global_db_pool();
        auto wrapper = std::make_shared<PostgreSQLWrapper>(pool);
        {
            // The lock must end with this block, because global_pg_wrapper below takes the same
            // non-recursive mutex. The store is published before the trial connection, so an
            // exception from that trial reaches this caller while later calls get the stored
            // wrapper.
            std::lock_guard<std::mutex> lk(g_mu);
            g_wrapper = wrapper;
        }
        if (ConnPtr conn = wrapper->get_connection()) {
            wrapper->return_connection(conn);
            logger().info("PostgreSQL 연결이 성공적으로 초기화되었습니다.");
        }
    } catch (const std::exception &e) {
        logger().info(std::string("PostgreSQL 초기화 중 오류 발생: ") + e.what());
        throw GeneralError(std::string("PostgreSQL 초기화 실패: ") + e.what());
    }
    return global_pg_wrapper();
}

WrapperPtr init_postgresql(bool force_init, const std::optional<std::string> &force_error) {
    WrapperPtr client;
    try {
        common::Value settings = get_rag_settings();
        logger().info("Current RAG settings: chunk_size=" + common::py_str(settings["chunk_size"]) +
                      ", chunk_overlap=" + common::py_str(settings["chunk_overlap"]) +
                      ", top_k=" + common::py_str(settings["top_k"]));
        client = get_global_postgresql();
        logger().info("PostgreSQL client initialized");
        logger().info("Using PostgreSQL for document storage");
    } catch (const std::exception &e) {
        logger().info(std::string("PostgreSQL initialization error: ") + e.what());
        return nullptr;
    }
    try {
        // Thrown inside this try so that the outer catch logs the text; neither clearing nor
        // counting runs, and the client is still returned.
        if (force_error) throw common::Error(*force_error);
        if (force_init) {
            logger().info("Removing all existing documents and GraphRAG data from PostgreSQL");
            // Declared outside the inner try so that the connection can be handed back after a
            // failed statement as well as after success.
            ConnPtr conn;
            try {
                conn = client->get_connection();
                // The four deletes go out as one pipeline with a single commit requested after
                // them, rather than a commit for each table.
                conn->execute_pipeline({{"DELETE FROM graph_communities", {}},
                                        {"DELETE FROM graph_relationships", {}},
                                        {"DELETE FROM graph_entities", {}},
                                        {"DELETE FROM document_embeddings", {}}},
                                       /*commit_after=*/true);
                logger().info("All documents and GraphRAG data removed from PostgreSQL");
            } catch (const std::exception &e) {
                logger().info(std::string("Error clearing PostgreSQL documents and GraphRAG data: ") + e.what());
            }
            if (conn) client->return_connection(conn);
            logger().info("PostgreSQL document_embeddings table ready with enhanced vector indexing");
        } else {
            ConnPtr conn;
            try {
                conn = client->get_connection();
                common::pg::Result res = conn->execute_plain("SELECT COUNT(*) FROM document_embeddings");
                logger().info("Using existing PostgreSQL collection with " + common::py_str(res.value(0, 0)) +
                              " documents");
            } catch (const std::exception &e) {
                logger().info(std::string("Error counting PostgreSQL documents: ") + e.what());
            }
            if (conn) client->return_connection(conn);
        }
    } catch (const std::exception &e) {
        logger().info(std::string("PostgreSQL initialization completed: ") + e.what());
    }
    return client;
}

}  // namespace docmill::store
