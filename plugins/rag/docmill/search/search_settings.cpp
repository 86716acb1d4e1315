#include "plugins/rag/docmill/search/search_settings.hpp"

#include "common/text.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/settings/search_mode.hpp"

namespace docmill::search {

namespace {

namespace text = common::text;

// The text form a value has in the log lines: Python's str().
std::string shown(const Value &v) { return common::py_str(v); }

bool in_truth_set(const Value &v, std::initializer_list<const char *> words) {
    std::string low = text::lower(shown(v));
    for (const char *w : words)
        if (low == w) return true;
    return false;
}

const Value *entry(const Value &map, const char *key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &*it;
}

}  // namespace

OptimizationFlags optimization_flags(const std::optional<Value> &optimization_settings) {
    OptimizationFlags flags;
    if (optimization_settings && optimization_settings->is_object() && !optimization_settings->empty()) {
        const Value &m = *optimization_settings;
        flags.is_optimization_mode = value_or(m, "optimization_mode", Value(false));
        flags.max_results = value_or(m, "max_results", Value(100));
        flags.early_stopping = value_or(m, "early_stopping", Value(false));
    } else {
        flags.is_optimization_mode = optimization_settings ? *optimization_settings : Value(nullptr);
    }
    return flags;
}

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
        log.info("🚀 Zuvuv Udez 최적화 모드: 최대 " + shown(out.optimization.max_results) +
                 "개 결과, 조기종료=" + (common::truthy(out.optimization.early_stopping) ? "ON" : "OFF"));

    Value &rs = out.rag_settings = std::move(fresh);
    const bool overlay = request.temp_settings && request.temp_settings->is_object() && !request.temp_settings->empty();
    if (overlay) {
        log.info("🔧 [DEBUG] docmill temp_settings 적용: " + shown(*request.temp_settings));
        for (const auto &[k, v] : request.temp_settings->items()) rs[k] = v;
        const Value *g = entry(rs, "enable_graphrag");
        const Value *m = entry(rs, "search_mode");
        log.info("🔧 [DEBUG] docmill 업데이트된 rag_settings: " + (g ? shown(*g) : std::string("default")) + ", " +
                 (m ? shown(*m) : std::string("default")));
    }

    SearchModes &modes = out.modes;
    const Value *mode = entry(rs, "search_mode");
    modes.search_mode =
        normalize_rag_search_mode(mode ? (common::truthy(*mode) ? shown(*mode) : std::string()) : "vector");
    log.info("🔍 RAG 검색 모드: " + modes.search_mode);

    const Value *graph = entry(rs, "enable_graphrag");
    if (!graph)
        modes.enable_graphrag = true;
    else if (graph->is_boolean())
        modes.enable_graphrag = graph->get<bool>();
    else
        modes.enable_graphrag = in_truth_set(*graph, {"true", "yes", "1", "on"});
    const Value *gmode = entry(rs, "graphrag_mode");
    modes.graphrag_mode = gmode ? text::lower(shown(*gmode)) : "hybrid";
    log.info(std::string("🔍 GraphRAG 활성화: ") + (modes.enable_graphrag ? "True" : "False"));
    log.info("🔍 GraphRAG 모드: " + modes.graphrag_mode);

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
             (request.temp_settings ? shown(*request.temp_settings) : std::string("None")));

    if (overlay) {
        for (const auto &[k, v] : request.temp_settings->items()) {
            if (text::starts_with(k, "RAG_"))
                rs[text::lower(k.substr(4))] = fold_value(v);
            else
                rs[k] = v;
        }
    }
    return out;
}

}  // namespace docmill::search
