/*
 * Runs a list of sources through the store's deletion callback one after another and folds the
 * outcomes into one summary map. A source the store refuses is recorded with its reason and the
 * loop goes on, while an exception ends the loop and replaces the summary with a short error map.
 * No state outlives the call, and the callback decides what is deleted.
 */
#include "plugins/rag/docmill/graph/document_deletion.hpp"

#include "common/errors.hpp"
#include "plugins/rag/docmill/graph/extraction.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::graph {

using common::Value;

Value delete_document_data(const SourceDeletion &deletion, const std::vector<Value> &sources,
                           const std::optional<std::string> &input_error) {
    try {
        // Thrown inside the try so that an unreadable list is logged and answered in the same form
        // as a failure met during the loop.
        if (input_error) throw common::TypeError(*input_error);
        int64_t entities = 0, relationships = 0, communities = 0, successes = 0;
        Value failed_sources = Value::array();
        for (const Value &source : sources) {
            const std::string shown = common::py_str(source);
            logger().info("[GraphRAG] 문서 관련 데이터 삭제 시도: " + shown);
            // Tested per source, so a missing store fails the call at the first source, while an
            // empty list never reaches this test.
            if (!deletion) throw common::TypeError("'NoneType' object has no attribute 'delete_document_graph_data'");
            if (!source.is_string())
                throw common::TypeError("argument 'document_source' must be str, not " + kind_of(source));
            SourceOutcome c = deletion(source.get<std::string>());
            if (c.success) {
                entities += c.entities;
                relationships += c.relationships;
                communities += c.communities;
                ++successes;
                logger().info("[GraphRAG] 문서 삭제 성공: " + shown + " - 엔티티 " + std::to_string(c.entities) +
                              ", 관계 " + std::to_string(c.relationships) + ", 커뮤니티 " +
                              std::to_string(c.communities));
            } else {
                const std::string reason = c.message.value_or("알 수 없는 오류");
                failed_sources.push_back({{"source", source}, {"error", reason}});
                logger().info("[GraphRAG] 문서 삭제 실패: " + shown + " - " + reason);
            }
        }
        Value out = Value::object();
        // One success is enough: three sources with one deleted give "success" and two entries in
        // failed_sources. An empty list gives "error" with zero counts and no message.
        out["status"] = successes > 0 ? "success" : "error";
        out["processed_sources"] = static_cast<int64_t>(sources.size());
        out["successful_deletions"] = successes;
        out["failed_sources"] = std::move(failed_sources);
        out["total_deleted_items"] = entities + relationships + communities;
        out["deleted_counts"] = {
            {"entities", entities}, {"relationships", relationships}, {"communities", communities}};
        return out;
    } catch (const std::exception &e) {
        logger().info("[GraphRAG] 문서 데이터 삭제 중 예외 발생: " + std::string(e.what()));
        // Built afresh, so the counts gathered before the exception do not appear in the answer.
        Value out = Value::object();
        out["status"] = "error";
        out["message"] = e.what();
        return out;
    }
}

}  // namespace docmill::graph
