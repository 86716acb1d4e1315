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

std::optional<MergeResult> merge_candidates(std::vector<KeywordCandidate> keyword_results,
                                            const std::vector<QuestionMatch> &question_results,
                                            const Value &vector_results, const QueryKeywords &kw,
                                            const Value &rag_settings) {
    MergeResult out;
    const Value *docs = nullptr, *dists = nullptr, *metas = nullptr;
    size_t vector_count = 0;
    if (common::truthy(vector_results) && vector_results.contains("documents") &&
        common::truthy(vector_results["documents"])) {
        docs = &inner(vector_results, "documents");
        dists = &inner(vector_results, "distances");
        metas = &inner(vector_results, "metadatas");
        vector_count = std::min({docs->size(), dists->size(), metas->size()});
    }
    // A chunk can be a whole CSV file of megabytes: texts are moved, not
    // copied, and `seen` holds views of the merged texts, which stay in place
    // as the vector never grows past what is reserved here.
    std::vector<MergedCandidate> merged;
    merged.reserve(keyword_results.size() + question_results.size() + vector_count);
    std::unordered_set<std::string_view> seen;
    auto add = [&](std::string document, double distance, Value meta, std::shared_ptr<const Tokens> tokens) {
        merged.push_back({std::move(document), distance, std::move(meta), std::move(tokens)});
        seen.insert(merged.back().document);
    };
    for (auto &c : keyword_results) {
        if (seen.count(c.document)) continue;
        add(std::move(c.document), c.distance, tagged(c.metadata, true, "keyword"), std::move(c.tokens));
    }
    for (const auto &q : question_results) {
        if (seen.count(q.document)) continue;
        Value meta = tagged(q.metadata, false, "question");
        meta["matched_question"] = q.matched_question;
        meta["question_similarity"] = q.similarity;
        add(q.document, q.distance, std::move(meta), nullptr);
    }
    for (size_t i = 0; i < vector_count; ++i) {
        if ((*metas)[i].is_null()) continue;
        const Value &d = (*docs)[i];
        std::string printed = d.is_string() ? std::string() : common::py_str(d);
        std::string_view doc = d.is_string() ? std::string_view(d.get_ref<const std::string &>()) : printed;
        if (seen.count(doc)) continue;
        add(std::string(doc), (*dists)[i].get<double>(), tagged((*metas)[i], false, "vector"), nullptr);
    }
    if (merged.empty()) return std::nullopt;
    out.seen_count = seen.size();

    for (const auto &k : kw.keywords)
        if (kw.is_phrase_search || k != "내용") out.scoring_keywords.push_back(k);

    out.all_results = std::move(merged);
    std::stable_sort(out.all_results.begin(), out.all_results.end(),
                     [](const MergedCandidate &a, const MergedCandidate &b) { return a.distance < b.distance; });
    int64_t top_k = py_int(value_or(rag_settings, "top_k", 5));
    int64_t half = static_cast<int64_t>(static_cast<double>(top_k) * 1.5);
    size_t cap = half > 0 ? static_cast<size_t>(half) : 0;
    auto is_keyword = [](const MergedCandidate &c) {
        return common::truthy(value_or(c.metadata, "is_keyword_result", false));
    };
    for (bool keyword : {true, false}) {
        size_t &group = keyword ? out.keyword_to_score : out.vector_to_score;
        for (const auto &c : out.all_results) {
            if (group == cap) break;
            if (is_keyword(c) != keyword) continue;
            out.results_to_score.push_back(c);
            ++group;
        }
    }
    return out;
}

}  // namespace docmill::search
