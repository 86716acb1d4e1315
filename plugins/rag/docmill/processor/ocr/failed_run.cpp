/*
 * Removes a failed run's image files through its folder snapshot and turns a std::exception from
 * the removal into a logged warning.
 */
#include "plugins/rag/docmill/processor/ocr/failed_run.hpp"

#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::ocr {

void undo_page_run(const docmill::ingest::FolderSnapshot *images) {
    if (!images) return;
    try {
        images->remove_written();
    } catch (const std::exception &e) {
        logger().warning(std::string("⚠️ 실패한 처리의 이미지 파일 정리 실패: ") + e.what());
    }
}

}  // namespace docmill::ocr
