/*
 * Builds the settings one search runs with by laying the caller's temporary settings over a fresh
 * record. Control runs in a fixed order: the optimisation flags are read, the configured top_k and
 * thresholds are copied, plain overrides go in, the modes are derived, and then the prefixed
 * overrides are folded into lower-case keys. Unusable counts and thresholds are replaced last,
 * from the copies taken at the start, so the checks see the outcome of both override passes.
 */
#include "plugins/rag/docmill/search/search_settings.hpp"

#include <cmath>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/settings/search_mode.hpp"

namespace docmill::search {

namespace {

namespace text = common::text;

// Compares the lower-cased text form of the value, so the number 1 matches "1" and the text "Yes"
// matches "yes". A value outside the list counts as false.
bool in_truth_set(const Value &v, std::initializer_list<const char *> words) {
    std::string low = text::lower(common::py_str(v));
    for (const char *w : words)
        if (low == w) return true;
    return false;
}

// The pointer refers into the map itself, so use it before the entry is overwritten or erased.
// Null means the key is absent, which differs from a key that holds null.
const Value *entry(const Value &map, const char *key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &*it;
}

// A count of results: a whole number Python's int() takes, not negative.
bool usable_count(const Value &v) {
    // The negated comparison also rejects NaN and the infinities, and it keeps the float small
    // enough to be exact as a whole number. 5.0 goes on to py_int, 1e16 does not.
    if (v.is_number_float() && !(std::fabs(v.get<double>()) < 9.0e15)) return false;
    try {
        return py_int(v) >= 0;
    } catch (const std::exception &) {
        return false;
    }
}

// A top_k that is no count would end the search in an empty answer that looks
// like "nothing found": the configured count stands in (the stages' own 5 when
// that is no count either), with a warning naming the setting.
void settle_top_k(Value &rag_settings, const std::optional<Value> &configured) {
    auto it = rag_settings.find("top_k");
    // An absent top_k stays absent, and a usable one keeps the form it came in, so later stages
    // may find a text or a float here instead of an integer.
    if (it == rag_settings.end() || usable_count(*it)) return;
    Value fallback = configured && usable_count(*configured) ? *configured : Value(5);
    logger().warning("⚠️ top_k 설정값 " + common::py_repr(*it) + "은(는) 결과 개수가 아니므로 기본값 " +
                     common::py_str(fallback) + "을(를) 사용합니다");
    *it = std::move(fallback);
}

// The score thresholds a call's temporary settings may set.
constexpr const char *THRESHOLD_KEYS[] = {"keyword_precision_threshold", "semantic_relevance_threshold",
                                          "content_quality_threshold", "recency_threshold"};

bool usable_threshold(const Value &v) {
    try {
        py_float(v);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

// As with top_k: a threshold that is no number would end the search in an
// empty answer. The configured value stands in (the stages' own defaults when
// there is none that is a number), with a warning naming the setting.
void settle_thresholds(Value &rag_settings, const Value &configured) {
    for (const char *key : THRESHOLD_KEYS) {
        auto it = rag_settings.find(key);
        if (it == rag_settings.end() || usable_threshold(*it)) continue;
        const Value *fallback = entry(configured, key);
        const bool kept = fallback && usable_threshold(*fallback);
        logger().warning("⚠️ " + std::string(key) + " 설정값 " + common::py_repr(*it) + "은(는) 숫자가 아니므로 " +
                         (kept ? "기본값 " + common::py_str(*fallback) + "을(를)" : std::string("기본값을")) +
                         " 사용합니다");
        // The fallback points into the separate map of configured values, so neither the
        // assignment nor the erase disturbs it.
        if (kept)
            *it = *fallback;
        else
            rag_settings.erase(it);
    }
}

}  // namespace

// A non-empty map is read key by key. Anything else is stored whole as the mode and counts by its
// truth, so a plain true turns the mode on with the default 100 results, and an empty map leaves
// it off.
OptimizationFlags optimization_flags(const std::optional<Value> &optimization_settings) {
    OptimizationFlags flags;
    if (optimization_settings && optimization_settings->is_object() && !optimization_settings->empty()) {
        const Value &m = *optimization_settings;
        flags.is_optimization_mode = value_or(m, "optimization_mode", Value(false));
        flags.max_results = value_or(m, "max_results", Value(100));
        flags.early_stopping = value_or(m, "early_stopping", Value(false));
        if (!usable_count(flags.max_results)) {
            // As with top_k: a bad bound must not look like "nothing found".
            logger().warning("⚠️ max_results 설정값 " + common::py_repr(flags.max_results) +
                             "은(는) 결과 개수가 아니므로 기본값 100을(를) 사용합니다");
            flags.max_results = 100;
        }
    } else {
        flags.is_optimization_mode = optimization_settings ? *optimization_settings : Value(nullptr);
    }
    return flags;
}

// The points are removed only for the test; the number is parsed from the text as given. "0.5" is
// tested as "05" and becomes 0.5, "-1" stays text because of its sign, and "1.2.3" passes the test
// as "123" but then makes parse_float throw.
Value fold_value(const Value &v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        std::string digits = text::replace_all(v.get<std::string>(), ".", "");
        if (!digits.empty() && text::isdigit(digits)) return text::parse_float(v.get<std::string>());
    }
    return v;
}

SearchSettings build_search_settings(const HybridRequest &request, Value fresh) {
    const Logger &log = logger();
    log.info("=== RAG 검색 시작 ===");
    std::string line =
        "쿼리: '" + text::cp_slice(request.query, 0, 100) + (text::cp_len(request.query) > 100 ? "..." : "") + "'";
    if (request.user_given()) line += " (사용자: " + *request.user_id + ")";
    log.info(line);

    SearchSettings out;
    out.optimization = optimization_flags(request.optimization_settings);
    if (out.optimization.on())
        log.info("🚀 Zuvuv Udez 최적화 모드: 최대 " + common::py_str(out.optimization.max_results) +
                 "개 결과, 조기종료=" + (common::truthy(out.optimization.early_stopping) ? "ON" : "OFF"));

    Value &rs = out.rag_settings = std::move(fresh);
    // These must be copies taken before the overlay: the loops below overwrite the same entries,
    // and the settling at the end needs the configured values.
    std::optional<Value> configured;
    if (const Value *k = entry(rs, "top_k")) configured = *k;
    Value configured_thresholds = Value::object();
    for (const char *key : THRESHOLD_KEYS)
        if (const Value *t = entry(rs, key)) configured_thresholds[key] = *t;
    const bool overlay = request.temp_settings && request.temp_settings->is_object() && !request.temp_settings->empty();
    if (overlay) {
        log.info("🔧 [DEBUG] docmill temp_settings 적용: " + common::py_str(*request.temp_settings));
        // Plain overrides go in before the modes are read, so a search_mode or enable_graphrag
        // from the caller already takes part in them. Prefixed keys are stored here too, under
        // their full names.
        for (const auto &[k, v] : request.temp_settings->items()) rs[k] = v;
        const Value *g = entry(rs, "enable_graphrag");
        const Value *m = entry(rs, "search_mode");
        log.info("🔧 [DEBUG] docmill 업데이트된 rag_settings: " + (g ? common::py_str(*g) : std::string("default")) +
                 ", " + (m ? common::py_str(*m) : std::string("default")));
    }

    SearchModes &modes = out.modes;
    const Value *mode = entry(rs, "search_mode");
    // An absent mode means "vector", while a null or empty one reaches the normalizer as empty
    // text.
    modes.search_mode =
        normalize_rag_search_mode(mode ? (common::truthy(*mode) ? common::py_str(*mode) : std::string()) : "vector");
    log.info("🔍 RAG 검색 모드: " + modes.search_mode);

    // Absent means on and a boolean is taken as it is. Other values go through the word list, so
    // null, 0 and "off" switch the graph off.
    const Value *graph = entry(rs, "enable_graphrag");
    if (!graph)
        modes.enable_graphrag = true;
    else if (graph->is_boolean())
        modes.enable_graphrag = graph->get<bool>();
    else
        modes.enable_graphrag = in_truth_set(*graph, {"true", "yes", "1", "on"});
    const Value *gmode = entry(rs, "graphrag_mode");
    modes.graphrag_mode = gmode ? text::lower(common::py_str(*gmode)) : "hybrid";
    log.info(std::string("🔍 GraphRAG 활성화: ") + (modes.enable_graphrag ? "True" : "False"));
    log.info("🔍 GraphRAG 모드: " + modes.graphrag_mode);

    // Here absent means off, and only text is matched against the words, with "async" as one more
    // accepted word. Other types keep their value, so readers must test its truth and not expect a
    // boolean.
    const Value *rr = entry(rs, "enable_rerirova");
    if (!rr)
        modes.enable_rerirova = false;
    else if (rr->is_string())
        modes.enable_rerirova = in_truth_set(*rr, {"true", "yes", "1", "on", "async"});
    else
        modes.enable_rerirova = *rr;

    if (modes.search_mode == "vector")
        log.info("🎯 벡터 검색 전용 모드");
    else if (common::truthy(modes.enable_rerirova))
        log.info("🧭 Vector + Rerirova 검색 모드");
    else
        log.info("⚠️ Rerirova가 비활성화되어 벡터 검색으로 대체");

    log.info("🔧 [DEBUG] docmill received temp_settings: " +
             (request.temp_settings ? common::py_str(*request.temp_settings) : std::string("None")));

    if (overlay) {
        // This pass writes the plain keys again, so when a plain and a prefixed key name the same
        // setting, the one met later in the map's order stays. RAG_TOP_K given as "7" ends as a
        // top_k of 7.0.
        for (const auto &[k, v] : request.temp_settings->items()) {
            if (!text::starts_with(k, "RAG_")) {
                rs[k] = v;
                continue;
            }
            const std::string key = text::lower(k.substr(4));
            try {
                rs[key] = fold_value(v);
            } catch (const common::ValueError &) {
                // A top_k that is no number is settled below, as the plain key's is.
                if (key != "top_k") throw;
                rs[key] = v;
            }
        }
    }
    // The settling has to follow both passes, because either one can bring in an unusable value.
    // With a configured top_k of 10, an override of "many" ends as 10.
    settle_top_k(rs, configured);
    settle_thresholds(rs, configured_thresholds);
    return out;
}

}  // namespace docmill::search
