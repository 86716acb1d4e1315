/*
 * Orders the hits that passed the gate and picks a share of them. rank_results sorts its list in
 * place and logs it; allocate_results splits a list by keyword precision into three categories,
 * sorts each one and draws from its sources in turn. Both read their scores from the metadata map,
 * so they depend on the layout that make_search_result writes. The allocated list is grouped by
 * category and is not sorted by score as a whole.
 */
#include "plugins/rag/docmill/search/result_ranking.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::search {

namespace text = common::text;

namespace {

// The sort comparators call this, so a record with a missing or non-numeric score raises the
// TypeError as soon as it is compared with another.
double score_of(const SearchResult &r) {
    std::optional<double> s = r.final_score();
    if (!s) throw common::TypeError("search result without a numeric final_score");
    return *s;
}

// Scores are stored with two decimals, so different hits can tie; the stable sort leaves tied hits
// in the order they came in.
void sort_by_score(std::vector<SearchResult> &list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const SearchResult &a, const SearchResult &b) { return score_of(a) > score_of(b); });
}

// metadata -> core_scores -> key, 0 when absent.
double core_score(const SearchResult &r, const char *key) {
    const Value core = value_or(r.metadata, "core_scores", Value::object());
    const Value v = value_or(core, key, 0);
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    throw common::TypeError(std::string("core score '") + key + "' is not a number");
}

struct Category {
    const char *name;
    double share;
    // Points into the caller's list, so it is valid only while that list is neither changed nor
    // destroyed.
    std::vector<const SearchResult *> results;
};

// Turns over the category's sources, one best result of a source per turn,
// at most 2 * take_count turns.
std::vector<const SearchResult *> take_in_turn(const std::vector<const SearchResult *> &results, int64_t take_count) {
    // Keeps the order of first appearance, which the name-sorted map would lose; with sorted input
    // the source of the best hit goes first.
    std::vector<std::string> sources;
    std::map<std::string, std::vector<const SearchResult *>> groups;
    for (const SearchResult *r : results) {
        std::string source = r->source_or("unknown");
        auto [it, fresh] = groups.try_emplace(source);
        if (fresh) sources.push_back(source);
        it->second.push_back(r);
    }
    std::map<std::string, size_t> taken;
    std::vector<const SearchResult *> selected;
    // A turn on a used-up source selects nothing but still counts. With one source of five hits,
    // three sources of one hit each and take_count 8, the 16 turns yield 4 + 3 = 7 hits, so fewer
    // than take_count can come back.
    for (int64_t iteration = 0, source_idx = 0;
         static_cast<int64_t>(selected.size()) < take_count && iteration < 2 * take_count; ++iteration, ++source_idx) {
        // The modulo needs at least one source; allocate_results skips empty categories before it
        // calls.
        const std::string &source = sources[static_cast<size_t>(source_idx) % sources.size()];
        const auto &group = groups[source];
        size_t &next = taken[source];
        if (next < group.size()) selected.push_back(group[next++]);
    }
    return selected;
}

}  // namespace

void rank_results(std::vector<SearchResult> &processed, const std::string &query, size_t candidate_count) {
    sort_by_score(processed);
    const Logger &log = logger();
    log.info("\n=== RAG 검색 결과 요약 ===");
    log.info("쿼리: '" + query + "' | 후보: " + std::to_string(candidate_count) +
             "개 → 통과: " + std::to_string(processed.size()) + "개");
    if (processed.empty()) {
        log.info("  ⚠️  필터링된 결과가 없습니다.");
        return;
    }
    log.info("최종 순위:");
    size_t position = 0;
    for (const SearchResult &r : processed) {
        log.info("  " + std::to_string(++position) + ". " + r.source_or("unknown") +
                 " - 점수:" + text::format_fixed(r.final_score().value_or(0), 3) +
                 " [키:" + text::format_fixed(core_score(r, "keyword_precision"), 2) +
                 " 의:" + text::format_fixed(core_score(r, "semantic_relevance"), 2) +
                 " 품:" + text::format_fixed(core_score(r, "content_quality"), 2) +
                 " 최:" + text::format_fixed(core_score(r, "recency"), 2) + "]");
    }
}

// The fraction is cut off: top_k 10 gives 4, 3 and 3, while 5 gives 2, 1 and 1. The minimum of 1
// can exceed top_k in sum (2 gives 1, 1 and 1), which the caller's `remaining` cap absorbs.
int64_t category_allocation(int64_t top_k, double share) {
    return std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(top_k) * share));
}

std::vector<SearchResult> allocate_results(const std::vector<SearchResult> &processed, int64_t top_k,
                                           const Value &fresh_settings) {
    double exact_threshold = 0.7, partial_threshold = 0.5 * 0.1;
    if (fresh_settings.is_object() && fresh_settings.contains("keyword_precision_threshold")) {
        exact_threshold = py_float(fresh_settings["keyword_precision_threshold"]);
        partial_threshold = 0.5 * exact_threshold;
    }
    Category categories[3] = {{"정확키워드", 0.4, {}}, {"부분키워드", 0.3, {}}, {"의미유사성", 0.3, {}}};
    for (const SearchResult &r : processed) {
        const double precision = core_score(r, "keyword_precision");
        // With a configured threshold of 0.8 the partial bound is 0.4, so 0.85 goes to index 0,
        // 0.5 to index 1 and 0.3 to index 2.
        int index = precision >= exact_threshold ? 0 : precision >= partial_threshold ? 1 : 2;
        categories[index].results.push_back(&r);
    }
    for (Category &c : categories)
        std::stable_sort(c.results.begin(), c.results.end(),
                         [](const SearchResult *a, const SearchResult *b) { return score_of(*a) > score_of(*b); });

    std::vector<SearchResult> allocated;
    for (const Category &c : categories) {
        if (c.results.empty()) continue;
        // Earlier categories use up top_k first, so with top_k 2 the third gets nothing if the
        // first two took one each. An unused share is not passed on: ten purely semantic hits with
        // top_k 10 give 3 results.
        const int64_t remaining = top_k - static_cast<int64_t>(allocated.size());
        const int64_t take_count =
            std::min({category_allocation(top_k, c.share), remaining, static_cast<int64_t>(c.results.size())});
        if (take_count <= 0) continue;
        for (const SearchResult *r : take_in_turn(c.results, take_count)) allocated.push_back(*r);
    }

    // The list is complete here; this recount feeds only the log lines below.
    size_t exact_count = 0, partial_count = 0, semantic_count = 0;
    std::set<std::string> sources;
    for (const SearchResult &r : allocated) {
        const double precision = core_score(r, "keyword_precision");
        if (precision >= 0.7)
            ++exact_count;
        else if (precision >= 0.35)
            ++partial_count;
        else
            ++semantic_count;
        sources.insert(r.source_or("unknown"));
    }
    const size_t selected[3] = {exact_count, partial_count, semantic_count};
    for (int i = 0; i < 3; ++i)
        logger().info("🔄 카테고리 분류: " + std::string(categories[i].name) + " " +
                      std::to_string(categories[i].results.size()) + "개 → " + std::to_string(selected[i]) + "개 선택");
    logger().info("🔄 소스 다양성: " + std::to_string(sources.size()) + "개 문서에서 선택됨");
    return allocated;
}

}  // namespace docmill::search
