/*
 * Turns graph context records into search result items and puts them ahead of the results already
 * found. inject_graph_contexts asks the corpus lookup first, then the document lookup once for
 * each distinct base name among the results, and shapes the records with corpus_item and
 * document_item. The optimisation limit runs last and in every search mode, whether or not
 * anything was injected. Both lookups come in as functions, so the merging itself touches no
 * files.
 */
#include "plugins/rag/docmill/graph/context_injection.hpp"

#include <algorithm>
#include <unordered_set>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/graph/context_lookup.hpp"
#include "plugins/rag/docmill/graph/graph_text.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::graph {

namespace {

// Compared exactly, so the caller must have normalised the search mode.
constexpr const char *GRAPH_MODE = "vector+rerirova";
constexpr const char *CORPUS_NAME = "Corpus Rerirova";
// A fixed word and not a time: it fills both date fields of the item and of its metadata, so
// readers must not parse them as dates for these items.
constexpr const char *STAMP = "Rerirova";

using common::member;

// The context's score as a number; absent counts as 0.
double context_score(const Value &context) {
    // Only an absent score counts as 0. One that is present but null goes on to the throw below.
    const Value *s = member(context, "score");
    if (!s) return 0.0;
    if (s->is_boolean()) return s->get<bool>() ? 1.0 : 0.0;
    if (s->is_number()) return s->get<double>();
    throw common::TypeError("'<' not supported between instances of 'int' and '" +
                            std::string(s->is_string() ? "str"
                                        : s->is_null() ? "NoneType"
                                                       : "dict") +
                            "'");
}

// Both item builders fill this by position, and all fields are doubles, so reordering them would
// shift the values without a compile error. main_score, structure_content and sub_score are each
// written under more than one metadata key.
struct ItemScores {
    double final_score, keyword_precision, semantic_relevance, content_quality, recency;
    double main_score, date_score, structure_content, length_score, sub_score;
};

// `top_source` is the label shown on the item, while `name` is the plain document name kept in the
// metadata. They differ for document items, where the label has a suffix.
Value build_item(const Value &context, const std::string &top_source, const std::string &name,
                 const std::optional<std::string> &user_id, const ItemScores &s, bool corpus) {
    Value item = Value::object();
    item["content"] = common::get_or(context, "content", "");
    item["source"] = top_source;
    item["page_number"] = 1;
    item["chunk_index"] = 1;
    item["total_chunks"] = 1;
    item["timestamp"] = STAMP;
    item["modification_date"] = STAMP;

    Value m = Value::object();
    m["source"] = name;
    m["filename"] = name;
    m["page_number"] = 1;
    m["chunk_index"] = 1;
    m["total_chunks"] = 1;
    // A missing and an empty user id both become "all".
    m["user_id"] = user_id && !user_id->empty() ? *user_id : std::string("all");
    m["timestamp"] = STAMP;
    m["modification_date"] = STAMP;
    m["core_scores"] = {{"keyword_precision", s.keyword_precision},
                        {"semantic_relevance", s.semantic_relevance},
                        {"content_quality", s.content_quality},
                        {"recency", s.recency}};
    m["main_scores"] = {{"exact_match_score", s.main_score},
                        {"similarity_score", s.main_score},
                        {"relevance_score", s.main_score},
                        {"date_score", s.date_score}};
    m["sub_scores"] = {{"structure_score", s.structure_content},
                       {"content_score", s.structure_content},
                       {"length_score", s.length_score},
                       {"keyword_quality", s.sub_score},
                       {"partial_match_score", s.sub_score}};
    m["matches"] = {{"exact_matches", Value::array()}, {"partial_matches", Value::array()}};
    m["filter_settings"] = Value::object();
    m["thresholds"] = Value::object();
    m["weights"] = Value::object();
    m["is_large_context_chunk"] = false;
    m["original_match"] = false;
    m["final_score"] = s.final_score;
    m["is_rerirova_result"] = true;
    // Set for corpus items only; document items lack the key altogether and do not carry it as
    // false.
    if (corpus) m["is_rerirova_corpus_result"] = true;
    // A record without a job id or path still gets both keys, with null.
    m["rerirova_job_id"] = common::get_or(context, "job_id", nullptr);
    m["rerirova_path"] = common::get_or(context, "path", nullptr);
    item["metadata"] = std::move(m);
    return item;
}

// The document a result comes from: the base name of the first non-empty of
// its metadata's source, filename and full_path and its own source.
std::string document_name(const Value &result) {
    // Missing or empty metadata is replaced by an empty map, so that only the result's own source
    // is left to try. With metadata {"source": "", "filename": "docs/a.pdf"} the name is "a.pdf".
    const Value *meta = member(result, "metadata");
    const Value empty = Value::object();
    const Value &m = meta && common::truthy(*meta) ? *meta : empty;
    for (const Value *v :
         {member(m, "source"), member(m, "filename"), member(m, "full_path"), member(result, "source")})
        if (v && common::truthy(*v)) return common::paths::basename(text_form(*v));
    // The caller skips a result with an empty name.
    return {};
}

// The checks run in the order Python would meet them: type first, then the comparison, then the
// slice. A maximum of 2.5 therefore passes with two results and throws with three.
void optimization_limit(std::vector<Value> &results, const InjectionRequest &r) {
    if (!common::truthy(r.optimization_mode)) return;
    const Value &max = r.max_results;
    if (!max.is_number() && !max.is_boolean())
        throw common::TypeError("'>' not supported between instances of 'int' and '" +
                                std::string(max.is_string() ? "str" : "NoneType") + "'");
    // A boolean maximum counts as 1 or 0, as it does in Python.
    double limit = max.is_boolean() ? (max.get<bool>() ? 1.0 : 0.0) : max.get<double>();
    if (static_cast<double>(results.size()) <= limit) return;
    if (max.is_number_float())
        throw common::TypeError("slice indices must be integers or None or have an __index__ method");
    // A negative count keeps all but that many from the end, as a slice does.
    int64_t n = max.is_boolean() ? (max.get<bool>() ? 1 : 0) : max.get<int64_t>();
    int64_t size = static_cast<int64_t>(results.size());
    // With five results, 3 keeps three, -2 keeps the first three, and -9 is held at zero.
    int64_t keep = n >= 0 ? std::min(n, size) : std::max<int64_t>(0, size + n);
    results.resize(static_cast<size_t>(keep));
    logger().info("🚀 최적화 모드: 최종 결과 " + common::py_str(max) + "개로 제한");
}

}  // namespace

GraphLookups default_graph_lookups() {
    return {[](const std::string &query, const std::optional<std::string> &user_id) {
                return load_rerirova_corpus_context(query, user_id, default_lookup_sources());
            },
            [](const std::string &query, const std::string &source, const std::optional<std::string> &user_id) {
                // The 1 asks for the best-scoring record of each document only.
                return load_rerirova_contexts(query, source, user_id, 1, default_lookup_sources());
            }};
}

Value corpus_item(const Value &context, const std::optional<std::string> &user_id) {
    // Scores above 20 count as 20, so the final score tops out at 0.98. A score of 10 gives a
    // final score of 0.93, and 0.85 for both keyword precision and semantic relevance.
    const double s20 = std::min(context_score(context), 20.0);
    ItemScores s{std::min(0.99, 0.88 + 0.005 * s20),
                 std::min(1.0, 0.55 + 0.03 * s20),
                 std::min(1.0, 0.65 + 0.02 * s20),
                 0.95,
                 0.9,
                 0.95,
                 0.9,
                 0.98,
                 0.95,
                 0.9};
    return build_item(context, CORPUS_NAME, CORPUS_NAME, user_id, s, true);
}

Value document_item(const Value &context, const std::string &name, const std::optional<std::string> &user_id) {
    const double s = context_score(context);
    // The final score grows up to a score of 20, the two core scores only up to 10. A score of 8
    // gives 0.86 final, 0.8 keyword precision and 0.9 semantic relevance.
    const double s20 = std::min(s, 20.0), s10 = std::min(s, 10.0);
    ItemScores scores{std::min(0.99, 0.78 + 0.01 * s20),
                      std::min(1.0, 0.4 + 0.05 * s10),
                      std::min(1.0, 0.5 + 0.05 * s10),
                      0.9,
                      0.8,
                      0.9,
                      0.8,
                      0.95,
                      0.9,
                      0.8};
    return build_item(context, name + " [Rerirova]", name, user_id, scores, false);
}

std::vector<Value> inject_graph_contexts(std::vector<Value> results, const InjectionRequest &r,
                                         const GraphLookups &lookups) {
    // With another mode or the switch off neither lookup is called, and only the limit below
    // applies.
    if (r.search_mode == GRAPH_MODE && common::truthy(r.enable_rerirova)) {
        std::vector<Value> items;
        for (const Value &context : lookups.corpus(r.query, r.user_id))
            items.push_back(corpus_item(context, r.user_id));
        // Taken before the document items are added; it serves the log line.
        const size_t corpus_count = items.size();
        std::unordered_set<std::string> seen;
        for (const Value &result : results) {
            std::string name = document_name(result);
            // Several chunks of one document cost a single lookup. Documents of the same base name
            // in different folders count as one too.
            if (name.empty() || !seen.insert(name).second) continue;
            for (const Value &context : lookups.document(r.query, name, r.user_id))
                items.push_back(document_item(context, name, r.user_id));
        }
        if (!items.empty()) {
            const size_t before = results.size();
            logger().info("🧩 Rerirova 검색 후보 주입: " + std::to_string(items.size()) + "개 (코퍼스 " +
                          std::to_string(corpus_count) + "개, 기존 결과 " + std::to_string(before) + "개 → 최종 " +
                          std::to_string(items.size() + before) + "개)");
            items.reserve(items.size() + before);
            // The old results keep their order behind the injected items, and are moved, so
            // `results` must be replaced right after.
            for (Value &v : results) items.push_back(std::move(v));
            results = std::move(items);
        }
    }
    // Has to follow the merge, since it counts the injected items as well: three injected and ten
    // found with a maximum of 5 leave the three and the first two found.
    optimization_limit(results, r);
    return results;
}

}  // namespace docmill::graph
