/*
 * Turns a query into one store query and returns its hits with two timings. vector_retrieval
 * drives the rest: it gets the text vector, asks image_side_attempted whether an image vector is
 * worth creating, sizes the request with vector_result_count, then hands a parameter map to the
 * store. The reply passes through drop_hits_outside_filters before it is returned. Models and the
 * store are reached through the callbacks in VectorSources, and a failure on the image side
 * reduces the search to text.
 */
#include "plugins/rag/docmill/search/vector_retrieval.hpp"

#include <algorithm>
#include <chrono>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::search {

namespace {

namespace text = common::text;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// C++ division truncates toward zero, so the quotient is lowered by one when there is a remainder
// and the signs differ: -15 / 2 truncates to -7 and is returned as -8. b must not be zero.
int64_t floor_divide(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace

// With top_k 20 the base is 60 and the lower bound max(30, 20) = 30, so a max_results of 10 gives
// 30, 40 gives 40 and 100 gives 60.
int64_t vector_result_count(const Value &rs, const OptimizationFlags &opt) {
    int64_t base = py_int(value_or(rs, "top_k", 5)) * 3;
    if (!opt.on()) return base;
    int64_t minimum = std::max<int64_t>(floor_divide(base, 2), 20);
    // The cap by base is applied last and wins over the minimum of 20: top_k 5 has base 15, so the
    // result is 15 whatever max_results says.
    int64_t n = std::min(std::max(py_int(opt.max_results), minimum), base);
    logger().info("🚀 최적화 모드: 벡터 검색 결과 " + std::to_string(base) + " → " + std::to_string(n) +
                  "개 (품질 보장)");
    return n;
}

bool image_side_attempted(const Value &rs) {
    const Value mode = value_or(rs, "rag_mode", "fast");
    const Value text_only = value_or(rs, "process_text_only", "true");
    const Value images = value_or(rs, "generate_image_embeddings", "yes");
    std::string image_text = text::lower(common::py_str(images));
    bool image_on = image_text == "yes" || image_text == "true" || image_text == "1";
    // Either condition is enough. The mode must be exactly "rich", case included, while the other
    // two settings are compared in lower case.
    bool rich =
        mode.is_string() && mode.get<std::string>() == "rich" && text::lower(common::py_str(text_only)) != "true";
    if (rich || image_on) return true;
    logger().info("이미지 검색 비활성화 (RAG 모드: " + common::py_str(mode) + ", 텍스트 전용: " +
                  common::py_str(text_only) + ", 이미지 임베딩 설정: " + (image_on ? "True" : "False") + ")");
    return false;
}

VectorRetrieval vector_retrieval(const VectorSources &src, const std::string &query, const SearchSettings &settings,
                                 const SearchScope &scope, const HybridRequest &r) {
    const Logger &log = logger();
    VectorRetrieval out;
    auto t_embedding = Clock::now();

    Value query_embedding;
    try {
        // A throw from either source lands in the general handler, which calls
        // create_embedding_async again; a throw from that call leaves the function, since there is
        // no search without a query vector.
        std::optional<Value> hosted = src.host_search_embedding(query);
        query_embedding = hosted ? std::move(*hosted) : src.create_embedding_async(query);
    } catch (const common::CancelledError &) {
        // Caught ahead of the general handler so that a cancelled request does not go on to the
        // fallback embedding.
        throw;
    } catch (const std::exception &e) {
        log.info(std::string("임베딩 서비스 접근 실패: ") + e.what());
        query_embedding = src.create_embedding_async(query);
        log.info("기본 임베딩 서비스 사용 (폴백)");
    }

    Value image_embedding = nullptr;
    bool include_image = false;
    try {
        // The image vector is optional: apart from cancellation, an exception here is logged and
        // include_image stays false, so the text search still runs.
        if (image_side_attempted(settings.rag_settings)) {
            if (!src.image_model_available()) {
                log.info("이미지 임베딩 모델 로드 실패, 텍스트만 검색");
            } else {
                image_embedding = src.create_image_embedding(query);
                if (common::truthy(image_embedding)) {
                    include_image = true;
                    log.info("이미지 검색용 쿼리 임베딩 생성 완료 (하이브리드 검색 활성화)");
                } else {
                    log.info("이미지 쿼리 임베딩 생성 실패, 텍스트만 검색");
                }
            }
        }
    } catch (const common::CancelledError &) {
        throw;
    } catch (const std::exception &e) {
        log.error(std::string("이미지 검색 설정 중 오류: ") + e.what() + ", 텍스트만 검색");
    }

    int64_t n = vector_result_count(settings.rag_settings, settings.optimization);
    Value params = Value::object();
    // The store takes a list of query vectors, here with one element. query_embedding is moved
    // from and must not be read afterwards.
    params["query_embeddings"] = Value::array({std::move(query_embedding)});
    params["n_results"] = n;
    if (scope.where_condition && common::truthy(*scope.where_condition)) params["where"] = *scope.where_condition;
    if (r.filters && common::truthy(*r.filters)) params["filters"] = *r.filters;
    if (include_image && common::truthy(image_embedding)) {
        params["include_image_search"] = true;
        params["image_query_embedding"] = image_embedding;
        log.info("이미지 검색과 텍스트 검색을 모두 수행합니다.");
    }
    out.query_embedding_seconds = seconds_since(t_embedding);

    auto t_vector = Clock::now();
    out.vector_results = src.store_query(params);
    // The store knows the owner, date and plain source conditions; a file-name
    // list or a source pattern (or a host's own store) can leave hits outside
    // what the caller asked for, and none may reach the scoring.
    if (size_t dropped = drop_hits_outside_filters(out.vector_results, scope, r))
        log.info("필터 밖 벡터 검색 결과 " + std::to_string(dropped) + "개 제외");
    out.vector_search_seconds = seconds_since(t_vector);
    return out;
}

// Works in two passes: the first judges each metadata entry into a keep mask, the second applies
// the mask by position to the parallel lists. A mask of yes, no, yes turns ids [a, b, c] into [a,
// c] and shortens the distances the same way, so index i still means one hit.
size_t drop_hits_outside_filters(Value &vector_results, const SearchScope &scope, const HybridRequest &r) {
    const bool names = scope.filename_in_filter && !scope.filename_in_filter->empty();
    const Value *filters = r.filter_map();
    const bool source = filters && filters->contains("source") && common::truthy((*filters)["source"]);
    if ((!names && !source) || !vector_results.is_object()) return 0;
    auto metas = vector_results.find("metadatas");
    if (metas == vector_results.end() || !metas->is_array() || metas->empty() || !(*metas)[0].is_array()) return 0;
    std::vector<bool> keep;
    size_t dropped = 0;
    for (const Value &m : (*metas)[0]) {
        keep.push_back(m.is_object() && within_file_filters(m, scope, r));
        if (!keep.back()) ++dropped;
    }
    if (dropped == 0) return 0;
    for (auto &[key, lists] : vector_results.items()) {
        // Entries that are not a list of lists, null for instance, hold nothing per hit and stay
        // as they are.
        if (!lists.is_array() || lists.empty() || !lists[0].is_array()) continue;
        Value kept = Value::array();
        for (size_t i = 0; i < lists[0].size() && i < keep.size(); ++i)
            if (keep[i]) kept.push_back(std::move(lists[0][i]));
        // This also replaces the metadata list the mask was built from, which is why judging and
        // removing cannot share one loop.
        lists[0] = std::move(kept);
    }
    return dropped;
}

}  // namespace docmill::search
