/*
 * Logs a failed embedding under a prefix that tells the enhanced call from the plain one, and
 * builds the record, with empty lists, that stands in for a failed enhanced embedding.
 */
#include "plugins/rag/docmill/processor/embedding_async.hpp"

#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill {

void log_embedding_async_failure(bool enhanced, const std::string &message) {
    logger().error((enhanced ? "향상된 임베딩 생성 실패: " : "임베딩 생성 실패: ") + message);
}

common::Value enhanced_embedding_fallback(common::Value embedding) {
    common::Value out = common::Value::object();
    out["embedding"] = std::move(embedding);
    out["questions"] = common::Value::array();
    out["keywords"] = common::Value::array();
    out["topics"] = common::Value::array();
    out["enhanced"] = false;
    return out;
}

}  // namespace docmill
