// The enhanced embedding service: a chunk's vector, the vectors of its
// expected questions, and its QuestionRecord, or the failure bundle.
#include <exception>

#include "plugins/rag/docmill/questions/questions.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::questions {

Bundle create_enhanced_embeddings(EmbeddingModel &model, Generator &generator, const std::string &chunk_text) {
    const Logger &log = Logger::instance();
    try {
        log.info("[EnhancedEmbedding] 향상된 임베딩 생성 시작");
        Bundle bundle;
        bundle.original_embedding = model.embed_query(chunk_text);
        bundle.record = generator.generate(chunk_text);
        for (const common::Value &question : bundle.record.at("questions")) {
            try {
                bundle.question_embeddings.push_back(model.embed_query(question.get<std::string>()));
            } catch (const std::exception &e) {
                log.error(std::string("[EnhancedEmbedding] 질문 임베딩 실패: ") + e.what());
            }
        }
        log.info("[EnhancedEmbedding] 완료 - 질문: " + std::to_string(bundle.question_embeddings.size()) +
                 "개, 키워드: " + std::to_string(bundle.record.at("keywords").size()) + "개");
        bundle.ok = true;
        return bundle;
    } catch (const std::exception &e) {
        log.error(std::string("[EnhancedEmbedding] 향상된 임베딩 생성 실패: ") + e.what());
    }
    Bundle failed;
    failed.original_embedding = model.embed_query(chunk_text);
    return failed;
}

}  // namespace docmill::questions
