/*
 * Answers a failed operation with the next milder mode of working. Seven of the handlers are
 * constant tables that walk_ladder reads from top to bottom, taking the first stage whose test
 * passes; the embedding, image-model, import and GraphRAG handlers call their ports directly. A
 * taken stage usually writes the very entry it tests, so a later call with the same map passes
 * over it and reaches the one below. Outcomes only name the mode to use, apart from the handlers
 * that load a model or process a document and hand back the result.
 */
#include "plugins/rag/docmill/facades/fallback_ladders.hpp"

#include <exception>

namespace docmill::facades {

namespace {

using Test = LadderStage::Test;
using common::Value;

// The arguments follow the field order of LadderStage, because the return below is an aggregate
// initialisation; reordering the struct's fields means reordering both.
LadderStage stage(Test test, const char *key, const char *text, std::vector<std::pair<const char *, Value>> writes,
                  Level level, const char *line, const char *status, const char *fallback,
                  std::vector<std::pair<const char *, Value>> more) {
    return {test, key, text, std::move(writes), level, line, status, fallback, std::move(more)};
}

// Sets `key` to true on entering the stage.
LadderStage flag_stage(const char *key, const char *line, const char *status, const char *fallback,
                       std::vector<std::pair<const char *, Value>> more) {
    // The tested key and the written key are the same, which is what makes the stage pass only
    // once per map: a second walk finds the flag true and moves on.
    return stage(Test::flag_unset, key, nullptr, {{key, true}}, Level::info, line, status, fallback, std::move(more));
}

// The ladder's last resort: no test, nothing written, a warning.
LadderStage last_stage(const char *line, const char *status, const char *fallback,
                       std::vector<std::pair<const char *, Value>> more) {
    return stage(Test::always, nullptr, nullptr, {}, Level::warning, line, status, fallback, std::move(more));
}

// A flag that is present but false counts as unset, so its stage is still taken. A not_text stage
// is also taken when the entry is missing, since a missing entry does not equal the text.
bool stage_taken(const LadderStage &s, ContextPort &context) {
    switch (s.test) {
        case Test::flag_unset:
            return !context.flag(s.key);
        case Test::not_text:
            return !context.equals_text(s.key, s.text);
        case Test::always:
            return true;
    }
    // Reached only if test holds a value outside the enumerators; such a stage is then taken like
    // one without a test.
    return true;
}

// The stage belongs to a shared constant ladder, so its values are copied into the outcome, not
// moved.
Outcome stage_outcome(const LadderStage &s) {
    std::vector<OutcomeEntry> more;
    for (const auto &[k, v] : s.more) more.push_back(plain(k, v));
    return outcome(s.status, s.fallback, std::move(more));
}

// Runs `walk` as a handler's guarded steps: a failure is logged once with the
// prefix and thrown on as it came.
template <class Walk>
Outcome guarded(FallbackLog &log, const char *failure_prefix, Walk &&walk) {
    try {
        return walk();
    } catch (const std::exception &e) {
        // If writing this line throws, that new exception leaves instead of the walk's own.
        log.line(Level::error, std::string(failure_prefix) + e.what());
        // A bare throw passes on the same exception object with its full type; throwing e would
        // slice it to std::exception.
        throw;
    }
}

}  // namespace

// With an empty map, three calls give simple_text, basic_chunking and minimal_metadata, and later
// calls repeat the last. If chunking_strategy is already "default", the middle stage is skipped
// and the second call gets minimal_metadata.
const Ladder &processing_ladder() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid; the same holds for the other ladders.
    static const Ladder l{
        "문서 처리 폴백 전략 실행",
        "문서 처리 폴백 전략 실패: ",
        {flag_stage("simple_text_only", "복잡한 처리에서 단순 텍스트 추출로 폴백", "success", "simple_text",
                    {{"processing_mode", "basic"}}),
         stage(Test::not_text, "chunking_strategy", "default", {{"chunking_strategy", "default"}}, Level::info,
               "기본 청킹 전략으로 폴백", "success", "basic_chunking", {{"processing_mode", "minimal"}}),
         last_stage("최소한의 메타데이터로 문서 처리", "fallback", "minimal_metadata",
                    {{"processing_mode", "emergency"}})}};
    return l;
}

// The first call answers with status "retry" and leaves the reconnecting to the caller; once
// connection_retried is set, further calls answer local_cache.
const Ladder &database_ladder() {
    static const Ladder l{"데이터베이스 폴백 전략 실행",
                          "데이터베이스 폴백 전략 실패: ",
                          {flag_stage("connection_retried", "데이터베이스 연결 재시도", "retry", "reconnect", {}),
                           last_stage("데이터베이스 연결 실패, 로컬 캐시 모드로 전환", "fallback", "local_cache",
                                      {{"mode", "offline"}})}};
    return l;
}

// The two flags are independent entries: a map that arrives with keyword_fallback already true
// gets simple_match on its first call.
const Ladder &vector_search_ladder() {
    static const Ladder l{"벡터 검색 폴백 전략 실행",
                          "벡터 검색 폴백 전략 실패: ",
                          {flag_stage("keyword_fallback", "벡터 검색에서 키워드 검색으로 폴백", "success",
                                      "keyword_search", {{"search_mode", "text_only"}}),
                           flag_stage("simple_text_match", "키워드 검색에서 단순 텍스트 매칭으로 폴백", "success",
                                      "simple_match", {{"search_mode", "basic"}}),
                           last_stage("모든 검색 방법 실패, 캐시된 결과 반환", "fallback", "cached_results",
                                      {{"search_mode", "offline"}})}};
    return l;
}

// The first stage only reports the model's name under "model"; no model is loaded here, unlike in
// embedding_fallback.
const Ladder &semantic_search_ladder() {
    static const Ladder l{"의미 검색 폴백 전략 실행",
                          "의미 검색 폴백 전략 실패: ",
                          {flag_stage("basic_embedding_model", "고급 임베딩에서 기본 임베딩 모델로 폴백", "success",
                                      "basic_embedding", {{"model", BASIC_EMBEDDING_MODEL}}),
                           flag_stage("tfidf_search", "임베딩 기반에서 TF-IDF 기반 검색으로 폴백", "success",
                                      "tfidf_search", {{"search_algorithm", "tfidf"}}),
                           last_stage("모든 의미 검색 실패, 단순 키워드 매칭 사용", "fallback", "keyword_matching",
                                      {{"search_algorithm", "keyword"}})}};
    return l;
}

// This ladder tests the same chunking_strategy entry as the processing ladder, so a map that has
// passed that ladder's second stage starts here at fixed_size_chunking. The outcome reports its
// mode under chunk_strategy, a different key from the map's.
const Ladder &chunking_ladder() {
    static const Ladder l{
        "청킹 폴백 전략 실행",
        "청킹 폴백 전략 실패: ",
        {stage(Test::not_text, "chunking_strategy", "default", {{"chunking_strategy", "default"}}, Level::info,
               "현재 청킹 전략에서 기본 청킹으로 폴백", "success", "default_chunking", {{"chunk_strategy", "default"}}),
         // The map keeps the overlap for the next attempt; the outcome names the size only.
         stage(Test::flag_unset, "fixed_size_chunking", nullptr,
               {{"fixed_size_chunking", true}, {"chunk_size", 500}, {"chunk_overlap", 50}}, Level::info,
               "기본 청킹에서 고정 크기 청킹으로 폴백", "success", "fixed_size_chunking",
               {{"chunk_strategy", "fixed"}, {"chunk_size", 500}}),
         last_stage("모든 청킹 전략 실패, 전체 문서를 단일 청크로 처리", "fallback", "single_chunk",
                    {{"chunk_strategy", "none"}})}};
    return l;
}

// Only one step lies above the last resort, so the second call with the same map already answers
// no_question_extraction.
const Ladder &question_extraction_ladder() {
    static const Ladder l{"질문 추출 폴백 전략 실행",
                          "질문 추출 폴백 전략 실패: ",
                          {flag_stage("simple_pattern_extraction", "AI 기반에서 패턴 기반 질문 추출로 폴백", "success",
                                      "pattern_extraction", {{"extraction_mode", "pattern"}}),
                           last_stage("질문 추출 실패, 일반 임베딩만 사용", "fallback", "no_question_extraction",
                                      {{"extraction_mode", "none"}})}};
    return l;
}

// Calls with one map go from basic metadata to file information to none; the last stage writes
// nothing, so repeating it leaves the map as it is.
const Ladder &metadata_extraction_ladder() {
    static const Ladder l{"메타데이터 추출 폴백 전략 실행",
                          "메타데이터 추출 폴백 전략 실패: ",
                          {flag_stage("minimal_metadata", "고급 메타데이터에서 기본 메타데이터로 폴백", "success",
                                      "minimal_metadata", {{"metadata_level", "basic"}}),
                           flag_stage("file_info_only", "기본 메타데이터에서 파일 정보만 사용으로 폴백", "success",
                                      "file_info_only", {{"metadata_level", "file"}}),
                           last_stage("모든 메타데이터 추출 실패, 메타데이터 없이 처리", "fallback", "no_metadata",
                                      {{"metadata_level", "none"}})}};
    return l;
}

Outcome walk_ladder(const Ladder &ladder, ContextPort &context, FallbackLog &log) {
    // Written outside the guard, so a failure of this line passes on without the ladder's failure
    // prefix.
    log.line(Level::info, ladder.entry);
    return guarded(log, ladder.failure_prefix, [&] {
        for (const LadderStage &s : ladder.stages) {
            if (!stage_taken(s, context)) continue;
            // The writes come before the line and the outcome: if logging then fails, the map has
            // already moved on and the next call starts one stage lower. If a write fails midway,
            // the earlier ones stay.
            for (const auto &[k, v] : s.writes) context.write(k, v);
            log.line(s.level, s.line);
            return stage_outcome(s);
        }
        // Every ladder ends in a stage without a test.
        return stage_outcome(ladder.stages.back());
    });
}

// ---- embedding ------------------------------------------------------------------

const char *const BASIC_EMBEDDING_MODEL = "sentence-transformers/all-MiniLM-L6-v2";

// With an empty map and a CPU load that yields null, one call sets force_cpu, then model_name, and
// tries both models. If the CPU model loads, the basic model waits for the next call.
Outcome embedding_fallback(EmbeddingPort &port, FallbackLog &log) {
    log.line(Level::info, "임베딩 폴백 전략 실행: GPU → CPU → 캐시된 임베딩");
    return guarded(log, "임베딩 폴백 전략 실패: ", [&] {
        // A stage whose model does not load goes on to the next one in the same call.
        if (!port.flag("force_cpu")) {
            // Marked before loading, so a load that throws is not repeated by the next call with
            // this map.
            port.write("force_cpu", true);
            log.line(Level::info, "GPU에서 CPU 모드로 전환");
            if (HostRef model = port.model_on_cpu()) return outcome("success", "cpu_mode", {object("model", model)});
        }
        // A map that already names the basic model skips this stage, even if that model was never
        // loaded here.
        if (!port.equals_text("model_name", BASIC_EMBEDDING_MODEL)) {
            port.write("model_name", BASIC_EMBEDDING_MODEL);
            log.line(Level::info, "기본 임베딩 모델로 전환");
            if (HostRef model = port.basic_model(BASIC_EMBEDDING_MODEL))
                return outcome("success", "basic_model", {object("model", model)});
        }
        log.line(Level::warning, "모든 임베딩 모델 로딩 실패, 캐시된 임베딩 검색 중...");
        // The null object stands for None, so the caller has to check the model before using it.
        return outcome("fallback", "cached_embeddings", {object("model", nullptr)});
    });
}

// ---- image model ----------------------------------------------------------------

const std::vector<const char *> ALTERNATIVE_CLIP_MODELS = {
    "openai/clip-vit-base-patch32", "openai/clip-vit-base-patch16", "sentence-transformers/clip-ViT-B-32"};

// Nothing is written to the context, so each call starts again at the top of the list and leaves
// out only the current model. With "openai/clip-vit-base-patch32" current, the first attempt is
// "openai/clip-vit-base-patch16". A failure of is_current is not caught and ends the call.
Outcome image_model_fallback(ImageModelPort &port, FallbackLog &log) {
    log.line(Level::info, "이미지 모델 폴백 전략 실행");
    for (const char *id : ALTERNATIVE_CLIP_MODELS) {
        if (port.is_current(id)) continue;
        const std::string name = id;
        // The try covers one identifier, so a throwing load costs that attempt and not the loop.
        // The success line is inside it too: if that line fails, the loaded pair is dropped and
        // the next identifier is tried.
        try {
            log.line(Level::info, "대체 이미지 모델 시도: " + name);
            ClipPair pair = port.load(id);
            log.line(Level::info, "대체 모델 '" + name + "' 로딩 성공");
            return outcome(
                "success", "alternative_model",
                {object("model", pair.model), object("processor", pair.processor), plain("model_name", name)});
        } catch (const std::exception &e) {
            // A failed attempt costs a line; the next identifier is tried.
            log.line(Level::warning, "대체 모델 '" + name + "' 로딩 실패: " + e.what());
        }
    }
    log.line(Level::error, "모든 이미지 모델 로딩 실패");
    return outcome("failed", "no_image_processing", {object("model", nullptr)});
}

// ---- import ---------------------------------------------------------------------

Outcome import_fallback(ImportPort &port, FallbackLog &log) {
    log.line(Level::info, "import 폴백 전략 실행");
    // Must run before the walk, which uses the name for its test and its lines; a failure here
    // leaves without the failure prefix.
    port.read_module_name();
    return guarded(log, "import 폴백 전략 실패: ", [&] {
        // An empty name goes straight to the failed outcome without looking at the flag. With a
        // name, the first call answers source_module and the next one import_failed.
        if (port.module_name_true() && !port.flag("source_fallback")) {
            port.write("source_fallback", true);
            log.line(Level::info, "컴파일된 모듈에서 소스 모듈로 폴백: " + port.module_name_text());
            return outcome("success", "source_module");
        }
        // Reported, not raised: the caller learns that no import route is left.
        log.line(Level::error, "모듈 import 폴백 실패: " + port.module_name_text());
        return outcome("failed", "import_failed");
    });
}

// ---- GraphRAG -------------------------------------------------------------------

Outcome graphrag_fallback(GraphFallbackPort &port, FallbackLog &log) {
    log.line(Level::info, "GraphRAG 폴백 전략 실행: GraphRAG → 표준 문서 처리");
    return guarded(log, "GraphRAG 폴백 전략 실패: ", [&] {
        // Has to come first, since the choices of path and user below look into doc_data before
        // the context.
        port.take_doc_data();
        log.line(Level::info, "GraphRAG 처리 실패, 표준 문서 처리로 폴백");
        // Created before the path is known, so a failure to create the processor is thrown even
        // when there is no path to process.
        port.create_processor();
        const bool has_path = port.choose_file_path();
        port.choose_user();
        // Processing runs inside the guard: its failure is logged and thrown on, while a missing
        // path is only reported as an outcome.
        if (has_path) return outcome("success", "standard_processing", {object("result", port.process())});
        log.line(Level::error, "GraphRAG 폴백을 위한 file_path가 없음");
        return outcome("failed", "no_file_path");
    });
}

}  // namespace docmill::facades
