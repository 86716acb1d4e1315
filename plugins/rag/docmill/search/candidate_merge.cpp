#include "plugins/rag/docmill/search/candidate_merge.hpp"

#include <algorithm>
#include <unordered_set>

#include "common/errors.hpp"

namespace docmill::search {

namespace {

Value tagged(const Value &meta, bool keyword, const char *method) {
    if (!meta.is_object()) throw common::TypeError("candidate metadata is not a map");
    Value copy = meta;
    copy["is_keyword_result"] = keyword;
    copy["search_method"] = method;
    return copy;
}

const Value &inner(const Value &results, const char *key) {
    const Value &outer = results.at(key);
    return outer.at(0);
}

}  // namespace

std::optional<MergeResult> merge_candidates(const std::vector<KeywordCandidate> &keyword_results,
                                            const std::vector<QuestionMatch> &question_results,
                                            const Value &vector_results, const QueryKeywords &kw,
                                            const Value &rag_settings) {
    MergeResult out;
    std::vector<MergedCandidate> merged;
    std::unordered_set<std::string> seen;
    for (const auto &c : keyword_results) {
        if (seen.count(c.document)) continue;
        merged.push_back({c.document, c.distance, tagged(c.metadata, true, "keyword")});
        seen.insert(c.document);
    }
    for (const auto &q : question_results) {
        if (seen.count(q.document)) continue;
        Value meta = tagged(q.metadata, false, "question");
        meta["matched_question"] = q.matched_question;
        meta["question_similarity"] = q.similarity;
        merged.push_back({q.document, q.distance, std::move(meta)});
        seen.insert(q.document);
    }
    if (common::truthy(vector_results) && vector_results.contains("documents") &&
        common::truthy(vector_results["documents"])) {
        const Value &docs = inner(vector_results, "documents");
        const Value &dists = inner(vector_results, "distances");
        const Value &metas = inner(vector_results, "metadatas");
        size_t n = std::min({docs.size(), dists.size(), metas.size()});
        for (size_t i = 0; i < n; ++i) {
            if (metas[i].is_null()) continue;
            std::string doc = docs[i].is_string() ? docs[i].get<std::string>() : common::py_str(docs[i]);
            if (seen.count(doc)) continue;
            merged.push_back({doc, dists[i].get<double>(), tagged(metas[i], false, "vector")});
            seen.insert(std::move(doc));
        }
    }
    if (merged.empty()) return std::nullopt;
    out.seen_count = seen.size();

    for (const auto &k : kw.keywords)
        if (kw.is_phrase_search || k != "내용") out.scoring_keywords.push_back(k);

    out.all_results = merged;
    std::stable_sort(out.all_results.begin(), out.all_results.end(),
                     [](const MergedCandidate &a, const MergedCandidate &b) { return a.distance < b.distance; });
    int64_t top_k = py_int(value_or(rag_settings, "top_k", 5));
    int64_t half = static_cast<int64_t>(static_cast<double>(top_k) * 1.5);
    size_t cap = half > 0 ? static_cast<size_t>(half) : 0;
    for (const auto &c : out.all_results) {
        bool keyword = common::truthy(value_or(c.metadata, "is_keyword_result", false));
        auto &group = keyword ? out.keyword_to_score : out.vector_to_score;
        if (group.size() < cap) group.push_back(c);
    }
    out.results_to_score = out.keyword_to_score;
    out.results_to_score.insert(out.results_to_score.end(), out.vector_to_score.begin(), out.vector_to_score.end());
    return out;
}

}  // namespace docmill::search
