/*
 * Runs a document through the vision processor, stores the pages it queued and reports the
 * outcome. run_vision_pages holds the page phase: processor call, page saves, check of the answer,
 * commit, conversion. direct_vision_route wraps it, marks the document completed, starts community
 * detection and, on a std::exception, takes the run back and returns nullopt. The queue is read
 * only after the processor has returned, because it is filled during that call.
 */
#include "plugins/rag/docmill/processor/ocr/direct_vision.hpp"

#include <algorithm>
#include <cmath>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "plugins/rag/docmill/processor/ingest/run.hpp"
#include "plugins/rag/docmill/processor/ocr/parallel_pages.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::ocr {

namespace {

// A key present in the settings wins even with a null or empty value. With neither source the
// result is null, so the config still gets its entry.
Value setting_or_env(const Value &settings, const char *key, const char *env) {
    if (auto it = settings.find(key); it != settings.end()) return *it;
    if (auto v = common::env::get(env)) return *v;
    return nullptr;
}

// The fallback is text, while a settings value keeps whatever type it has.
Value setting_or(const Value &settings, const char *key, const char *fallback) {
    if (auto it = settings.find(key); it != settings.end()) return *it;
    return fallback;
}

// `max_workers` compared with 1 as a number: the pool size, 1 or less for
// sequential storing. A value that is no number fails the run.
int64_t vision_workers(const Value &settings) {
    auto it = settings.find("max_workers");
    if (it == settings.end()) return 1;
    const Value &n = *it;
    // A boolean counts as a number here, and either value leads to sequential storing.
    if (n.is_boolean()) return n.get<bool>() ? 1 : 0;
    if (n.is_number_integer()) return n.get<int64_t>();
    if (n.is_number_float()) {
        const double d = n.get<double>();
        if (std::isnan(d)) return 0;
        // Rounding up gives a value just above 1 a real pool: 1.5 becomes 2 workers. The limit of
        // 1024 is applied before the cast, so a huge or infinite value still fits the integer; NaN
        // was sorted out above because it compares with nothing.
        return d > 1.0 ? static_cast<int64_t>(std::ceil(std::min(d, 1024.0))) : 1;
    }
    throw common::TypeError(std::string("'>' not supported between instances of '") + common::py_type_name(n) +
                            "' and 'int'");
}

// Sums the chunk counts of all queue entries, whichever way they are stored; a failed page adds 0.
// The sequential loop keeps queue order.
int64_t store_pages(size_t queued, int64_t workers, const VisionPorts &ports, const std::string &tag) {
    int64_t total = 0;
    if (workers > 1) {
        logger().info("🚀 " + tag + "병렬 임베딩 모드: " + std::to_string(workers) + "개 워커 사용");
        total =
            save_pages_in_parallel(queued, static_cast<size_t>(workers), [&](size_t i) { return ports.save_page(i); });
    } else {
        logger().info("🔄 " + tag + "순차 임베딩 모드");
        for (size_t i = 0; i < queued; ++i) total += ports.save_page(i);
    }
    logger().info("✅ " + tag + "모든 페이지 DB 저장 완료: 총 " + std::to_string(total) + "개 청크");
    return total;
}

}  // namespace

Value vision_config(const Value &settings) {
    Value config = Value::object();
    config["durivov_path"] = setting_or_env(settings, "durivov_path", "DURIVOV_PATH");
    config["vllm_api_base"] = setting_or_env(settings, "vllm_api_base", "DURIVOV_VLLM_SERVER");
    config["ollama_proxy"] = setting_or_env(settings, "ollama_proxy", "OLLAMA_PROXY_SERVER");
    config["durivov_max_workers"] = setting_or(settings, "durivov_max_workers", "2");
    config["timeout"] = setting_or(settings, "durivov_timeout", "600");
    return config;
}

VisionPages run_vision_pages(const std::string &path, const Value &settings, const VisionPorts &ports, bool marker) {
    const std::string tag = marker ? "[마커] " : "";
    const VisionAnswer answer = ports.run_processor(vision_config(settings), path);
    VisionPages out;
    out.queued = ports.queued_pages();
    logger().info("📦 " + tag + "Durivov 처리 완료, " + std::to_string(out.queued) +
                  "개 페이지 결과를 병렬로 DB 저장 시작");
    // Pages are saved before the answer is judged. A failed answer throws further down, ahead of
    // the commit, so these saves are never committed.
    out.total_chunks = store_pages(out.queued, vision_workers(settings), ports, tag);

    if (answer.shape == VisionAnswer::Shape::MAP) {
        // A map without a status is treated like one with a failed status; its message, if
        // present, becomes the error text.
        if (!answer.status || *answer.status != "success")
            throw common::RuntimeError(answer.message ? common::py_str(*answer.message) : "Durivov 처리 실패");
        logger().info("📦 " + tag + "Durivov Dictionary 결과: " + common::py_str(answer.successful_pages) + "/" +
                      common::py_str(answer.total_pages) + " 페이지 성공");
    } else {
        // An answer that is not a map has no status to check, so having a length is the only test
        // it must pass.
        if (!answer.length) throw common::TypeError(answer.length_error);
        logger().info("📦 " + tag + "Durivov List 결과: " + std::to_string(*answer.length) + " 페이지");
    }
    // Pages that all failed to store leave nothing searchable: a failed run.
    if (ports.all_failed && ports.all_failed()) throw common::RuntimeError("Durivov 처리 실패");
    if (ports.commit) ports.commit();
    out.documents = ports.convert_documents();
    return out;
}

// Catches its own failures because the direct route calls it after the commit: an exception
// getting out would make that route undo a finished run and hand the file on for a second
// processing.
void detect_owner_communities(const Value &user_id, const VisionPorts &ports) {
    try {
        const Value owner = common::truthy(user_id) ? user_id : Value("admin");
        logger().info("[GraphRAG] 🔍 커뮤니티 탐지 시작 (user_id: " + common::py_str(owner) + ")...");
        const size_t n = ports.detect_communities(owner);
        logger().info("[GraphRAG] 📊 커뮤니티 탐지 완료: " + std::to_string(n) + "개 커뮤니티 발견");
    } catch (const std::exception &e) {
        logger().warning(std::string("[GraphRAG] ⚠️ 커뮤니티 탐지 실패: ") + e.what());
    }
}

// total_pages is the number of queued pages, not the count the processor's answer gives.
Value vision_success(const std::string &file_path, const Value &user_id, const VisionPages &pages) {
    return Value::object({{"status", "success"},
                          {"message", "Durivov 처리 완료"},
                          {"file_path", file_path},
                          {"user_id", user_id},
                          {"processed_by", "durivov"},
                          {"total_pages", static_cast<int64_t>(pages.queued)},
                          {"total_chunks", pages.total_chunks},
                          {"document_count", static_cast<int64_t>(pages.documents)}});
}

std::optional<Value> direct_vision_route(const std::string &file_path, const Value &user_id, const Value &settings,
                                         const VisionPorts &ports) {
    logger().info("🔵 Durivov vLLM으로 문서 처리: " + file_path);
    try {
        const VisionPages pages = run_vision_pages(file_path, settings, ports, false);
        logger().info("✅ Durivov 처리 완료: " + std::to_string(pages.documents) + "개 청크 생성");
        ports.completed(common::paths::basename(file_path), "Durivov 처리 완료");
        detect_owner_communities(user_id, ports);
        return vision_success(file_path, user_id, pages);
    } catch (const std::exception &e) {
        logger().error(std::string("❌ Durivov 처리 실패, 기존 방식으로 대체: ") + docmill::ingest::error_text(e));
        // The undo runs before nullopt is returned, so the run's image files are gone by the time
        // the next route starts writing its own.
        if (ports.undo) ports.undo();
        logger().info("🔄 기존 RAG 처리 방식으로 전환");
        return std::nullopt;
    }
}

}  // namespace docmill::ocr
