/*
 * Turns text into embedding vectors, and a chunk into an embedding record that may use questions
 * generated from it. create_embedding is the base path: fetch the model, trim and cut the text,
 * embed it, and retry on the CPU model for certain GPU errors. create_enhanced_embedding builds on
 * it, choosing between the chunk's vector, a question's vector and their mean, and falls back to a
 * plain record when the enhanced work fails. plain_embedding_route and plain_route_record serve
 * the switched-off case for a caller that already has the prepared input and its vector.
 */
#include "plugins/rag/docmill/processor/embedding.hpp"

#include "common/text.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/settings/rag_settings.hpp"

namespace docmill {

using common::Value;
namespace text = common::text;

namespace {

bool contains(const std::string &s, std::string_view needle) { return s.find(needle) != std::string::npos; }

// Both throws inside are caught below as well, so they leave with the CPU prefix like any failure
// of the model itself.
Vector embed_on_cpu(EmbeddingModelSource &source, const std::string &input) {
    try {
        auto model = source.get(true);
        if (!model) throw common::RuntimeError("CPU 임베딩 모델을 가져올 수 없습니다");
        Vector v = model->embed_query(input);
        if (v.empty()) throw common::RuntimeError("CPU 모델 임베딩 생성 실패");
        return v;
    } catch (const std::exception &e) {
        throw common::RuntimeError(std::string("CPU 전환 실패: ") + e.what());
    }
}

Vector embed_guarded(EmbeddingModelSource &source, EmbeddingModel &model, const std::string &input) {
    try {
        Vector v = model.embed_query(input);
        if (v.empty()) throw common::RuntimeError("임베딩 생성 결과가 비어있습니다");
        return v;
    } catch (const std::exception &e) {
        const std::string m = e.what();
        logger().info("임베딩 생성 중 오류 발생: " + m);
        // The error text alone decides what follows. Memory is tested first, so a message with
        // both "OutOfMemoryError" and "CUDA error" is reported and not retried on the CPU.
        if (contains(m, "CUDA out of memory") || contains(m, "OutOfMemoryError")) {
            logger().info("실제 CUDA 메모리 부족 오류 발생");
            throw common::RuntimeError("CUDA 메모리 부족: " + m);
        }
        if (contains(m, "no kernel image is available") || contains(m, "CUDA error")) {
            logger().info("GPU 호환성 문제 감지, CPU로 전환하여 재시도");
            return embed_on_cpu(source, input);
        }
        // An empty vector from the model ends here too, since its throw is caught by the same
        // handler.
        throw common::RuntimeError("임베딩 모델 오류: " + m);
    }
}

void log_cut(const EmbeddingInput &in) {
    if (in.cut_from)
        logger().info("텍스트가 너무 깁니다 (" + std::to_string(in.cut_from) + " > " +
                      std::to_string(EMBEDDING_MAX_LENGTH) + "). 잘라서 처리합니다.");
}

}  // namespace

// Length is counted in code points, not bytes, as a Hangul syllable takes three bytes in UTF-8.
// White space at the ends is dropped first and does not count; a text of exactly
// EMBEDDING_MAX_LENGTH stays whole.
std::optional<EmbeddingInput> embedding_input(const std::string &input) {
    EmbeddingInput out;
    out.text = std::string(text::strip(input));
    if (out.text.empty()) return std::nullopt;
    const size_t length = text::cp_len(out.text);
    if (length > EMBEDDING_MAX_LENGTH) {
        out.cut_from = length;
        out.text = text::cp_slice(out.text, 0, EMBEDDING_MAX_LENGTH);
    }
    return out;
}

// Callers see a ValueError for unusable text and a RuntimeError for trouble with the model; other
// standard exceptions are turned into a RuntimeError.
Vector create_embedding(EmbeddingModelSource &source, const std::string &input) {
    try {
        // The model is fetched before the text is looked at, so a missing model
        // wins over an empty text.
        auto model = source.get(false);
        if (!model) throw common::RuntimeError("임베딩 모델을 초기화할 수 없습니다");
        if (input.empty()) throw common::ValueError("텍스트가 비어있거나 문자열이 아닙니다");
        std::optional<EmbeddingInput> given = embedding_input(input);
        // An empty text is stopped above; one of white space only gets as far as this check.
        if (!given) throw common::ValueError("전처리 후 텍스트가 비어있습니다");
        log_cut(*given);
        return embed_guarded(source, *model, given->text);
    } catch (const common::ValueError &e) {
        logger().error(std::string("임베딩 생성을 위한 입력 검증 실패: ") + e.what());
        throw;
    } catch (const common::RuntimeError &e) {
        logger().error(std::string("임베딩 생성 실패: ") + e.what());
        throw;
    } catch (const std::exception &e) {
        logger().error(std::string("예상치 못한 오류 발생: ") + e.what());
        throw common::RuntimeError(std::string("임베딩 생성 중 오류 발생: ") + e.what());
    }
}

bool enhanced_embedding_switch(const Value *value) {
    if (!value) return true;
    if (value->is_string()) {
        // The builder's own words; Python truthiness would turn "false" on.
        const auto &s = value->get_ref<const std::string &>();
        // The match is exact: "True" or "1" as text means off, while the number 1 is on through
        // truthy below.
        return s == "true" || s == "yes";
    }
    return common::truthy(*value);
}

namespace {

Value vector_value(const Vector &v) {
    Value out = Value::array();
    for (double d : v) out.push_back(d);
    return out;
}

// A missing key is an error here, not a default; thrown inside create_enhanced_embedding, it leads
// to the plain fallback record.
const Value &record_key(const Value &record, const char *key) {
    if (!record.is_object()) throw common::TypeError("question record is not a map");
    auto it = record.find(key);
    if (it == record.end()) throw common::KeyError(std::string("'") + key + "'");
    return *it;
}

// The list keys are present but empty, so a reader finds questions, keywords and topics in plain
// and enhanced records alike.
Value plain_shape(const Vector &v) {
    Value r = Value::object();
    r["embedding"] = vector_value(v);
    r["questions"] = Value::array();
    r["keywords"] = Value::array();
    r["topics"] = Value::array();
    r["enhanced"] = false;
    return r;
}

// The chunk weighs as much as each question: [1, 2] with [3, 4] and [5, 6] sums to [9, 12] and
// gives [3, 4]. The divisor is at least 1, as `first` is counted too.
Vector mean_of(const Vector &first, const std::vector<Vector> &rest) {
    Vector sum = first;
    for (const auto &v : rest) {
        if (v.size() != sum.size())
            throw common::ValueError("vectors of unequal length: " + std::to_string(sum.size()) + " and " +
                                     std::to_string(v.size()));
        for (size_t i = 0; i < sum.size(); ++i) sum[i] += v[i];
    }
    const double n = static_cast<double>(rest.size() + 1);
    for (double &d : sum) d /= n;
    return sum;
}

}  // namespace

bool plain_embedding_route(const Value &settings) {
    auto sw = settings.find("use_enhanced_embedding");
    return !enhanced_embedding_switch(sw != settings.end() ? &*sw : nullptr);
}

// Gives the same record as the switched-off branch of create_enhanced_embedding, without calling a
// model.
Value plain_route_record(const EmbeddingInput &input, const Vector &vector) {
    logger().info("[임베딩] 기본 임베딩 모드 사용 (설정에서 비활성화됨)");
    log_cut(input);
    return plain_shape(vector);
}

Value create_enhanced_embedding(const EnhancedEmbeddingDeps &deps, const std::string &chunk,
                                const std::optional<Value> &given) {
    EmbeddingModelSource &models = *deps.models;
    try {
        Value fresh;
        const Value *settings = nullptr;
        // An empty map counts as no settings given, so the configured ones are loaded.
        if (given && given->is_object() && !given->empty()) {
            settings = &*given;
        } else {
            fresh = deps.settings_source ? deps.settings_source() : get_rag_settings();
            settings = &fresh;
        }
        auto sw = settings->find("use_enhanced_embedding");
        auto st = settings->find("enhanced_embedding_strategy");
        const bool on = enhanced_embedding_switch(sw != settings->end() ? &*sw : nullptr);
        // A strategy other than "questions" or "hybrid" keeps the chunk's own vector, yet the
        // record still says enhanced and carries the strategy as given.
        const Value strategy = st != settings->end() ? *st : Value("questions");

        if (!on) {
            logger().info("[임베딩] 기본 임베딩 모드 사용 (설정에서 비활성화됨)");
            return plain_shape(create_embedding(models, chunk));
        }
        logger().info("[QuestionEmbedding] 예상 질문 기반 임베딩 생성 시작");

        Value record;
        try {
            if (!deps.make_generator) throw common::RuntimeError("question generator is not available");
            auto generator = deps.make_generator();
            record = generator->generate_questions_and_keywords(chunk);
        } catch (const std::exception &e) {
            logger().warning(std::string("[QuestionEmbedding] 예상 질문 생성 실패 - 기본 임베딩 사용: ") + e.what());
            // If this throws too, the outer handler takes over and makes one more attempt.
            Value r = plain_shape(create_embedding(models, chunk));
            r["fallback_reason"] = "generation_failed";
            return r;
        }

        Vector original = create_embedding(models, chunk);

        std::vector<Vector> question_vectors;
        const Value &questions = record_key(record, "questions");
        // Null, "" and other false values mean no questions; only a true value that is not a list
        // is an error.
        if (!questions.is_array() && common::truthy(questions)) throw common::TypeError("questions is not a list");
        if (!questions.empty() && questions.is_array()) {
            logger().info("[QuestionEmbedding] " + std::to_string(questions.size()) + "개 예상 질문 임베딩 생성");
            for (size_t i = 0; i < questions.size() && i < 5; ++i) {
                try {
                    if (!questions[i].is_string()) throw common::ValueError("텍스트가 비어있거나 문자열이 아닙니다");
                    // Failed questions leave no gap: with seven questions and the second failing,
                    // question_vectors holds four vectors (questions 1, 3, 4 and 5), so its
                    // positions need not match `questions`, which is stored whole.
                    question_vectors.push_back(create_embedding(models, questions[i].get<std::string>()));
                } catch (const std::exception &) {
                    // create_embedding has logged why; the question is left out.
                }
            }
        }

        const Vector *chosen = &original;
        Vector hybrid;
        const bool is_questions = strategy.is_string() && strategy.get_ref<const std::string &>() == "questions";
        const bool is_hybrid = strategy.is_string() && strategy.get_ref<const std::string &>() == "hybrid";
        if (is_questions && !question_vectors.empty()) {
            // This is the first vector that succeeded, so question 2's when question 1 failed.
            chosen = &question_vectors.front();
            logger().info("[QuestionEmbedding] 질문 기반 임베딩 사용");
        } else if (is_hybrid && !question_vectors.empty()) {
            hybrid = mean_of(original, question_vectors);
            chosen = &hybrid;
            logger().info("[QuestionEmbedding] 하이브리드 임베딩 사용");
        }

        Value r = Value::object();
        r["embedding"] = vector_value(*chosen);
        r["original_embedding"] = vector_value(original);
        Value qv = Value::array();
        for (const auto &v : question_vectors) qv.push_back(vector_value(v));
        r["question_embeddings"] = std::move(qv);
        r["questions"] = questions;
        r["keywords"] = record_key(record, "keywords");
        r["topics"] = record_key(record, "topics");
        r["enhanced"] = true;
        r["strategy"] = strategy;
        return r;
    } catch (const std::exception &e) {
        const std::string message = e.what();
        logger().warning("[QuestionEmbedding] 생성 실패 - 기본 임베딩 사용: " + message);
        // Nothing guards this last attempt: an empty chunk, for example, fails again in the same
        // way and the exception reaches the caller.
        Value r = plain_shape(create_embedding(models, chunk));
        r["fallback_reason"] = "unexpected_error";
        r["error"] = message;
        return r;
    }
}

}  // namespace docmill
