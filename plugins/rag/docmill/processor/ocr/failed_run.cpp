#include "plugins/rag/docmill/processor/ocr/failed_run.hpp"

#include "common/pg/connection.hpp"
#include "common/pg/params.hpp"
#include "plugins/rag/docmill/processor/pages/page_save.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/store/global_store.hpp"

namespace docmill::ocr {

int64_t remove_page_rows(const std::string &user_id, const std::string &file_path) {
    const pages::PageIdentity id = pages::page_identity(user_id, file_path);
    store::WrapperPtr vectorstore = store::get_global_postgresql();
    auto conn = vectorstore->get_connection();
    int64_t removed = 0;
    try {
        auto results = conn->execute_pipeline(
            {{"DELETE FROM document_embeddings WHERE doc_id = %s", {common::pg::Text(id.doc_id)}}},
            /*commit_after=*/true);
        removed = results.empty() ? 0 : results.front().rowcount;
    } catch (...) {
        vectorstore->return_connection(conn);
        throw;
    }
    vectorstore->return_connection(conn);
    return removed;
}

void undo_page_run(const common::Value &user_id, const std::string &file_path,
                   const docmill::ingest::FolderSnapshot *images) {
    // The page store refuses any owner that is not text, so such a run stored nothing.
    if (user_id.is_string()) {
        try {
            const int64_t n = remove_page_rows(user_id.get<std::string>(), file_path);
            if (n > 0)
                logger().info("🧹 실패한 처리의 저장 청크 삭제: " + std::to_string(n) + "개 (" +
                              file_path + ")");
        } catch (const std::exception &e) {
            logger().warning(std::string("⚠️ 실패한 처리의 저장 청크 삭제 실패: ") + e.what());
        }
    }
    if (images) {
        try {
            images->remove_written();
        } catch (const std::exception &e) {
            logger().warning(std::string("⚠️ 실패한 처리의 이미지 파일 정리 실패: ") + e.what());
        }
    }
}

}  // namespace docmill::ocr
