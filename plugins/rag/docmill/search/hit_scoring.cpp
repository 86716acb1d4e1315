/*
 * Scores merged candidates and turns those that pass the thresholds into search results. Each
 * candidate's text, metadata and distance give component scores, which are folded into four core
 * scores and then weighted into a final score. The gate tests the core scores, not the final one,
 * which is left for later ranking and cutting. Thresholds and weights arrive ready-made in the
 * input, so one search judges all its candidates by the same values.
 */
#include "plugins/rag/docmill/search/hit_scoring.hpp"

#include "common/text.hpp"
#include "plugins/rag/docmill/search/keyword_match.hpp"
#include "plugins/rag/docmill/search/text_scores.hpp"
#include "plugins/rag/docmill/search/tokenizer.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::search {

namespace text = common::text;

namespace {

// Matches from here up are listed as exact and count in full towards keyword precision; weaker
// ones are partial and count half.
constexpr double EXACT_MATCH_THRESHOLD = 0.95;

double setting(const Value &settings, const char *key, double fallback) {
    return py_float(value_or(settings, key, fallback));
}

// Share of scoring keywords found (case-insensitive substring) in the text,
// given lower-cased; a keyword listed twice counts twice, an empty list counts
// as one keyword.
double keyword_hit_ratio(std::string_view lowered, const std::vector<std::string> &scoring_keywords) {
    size_t total = scoring_keywords.empty() ? 1 : scoring_keywords.size();
    size_t found = 0;
    // An empty keyword would be found in any text, so it is never counted as a hit, yet it stays
    // in the total: one real keyword found beside one empty one gives 1/2.
    for (const std::string &k : scoring_keywords)
        if (!k.empty() && lowered.find(text::lower(k)) != std::string_view::npos) ++found;
    return static_cast<double>(found) / static_cast<double>(total);
}

std::string label(const Value &metadata, const char *key, const char *fallback) {
    const Value v = value_or(metadata, key, fallback);
    return v.is_string() ? v.get<std::string>() : common::py_str(v);
}

std::string f2(double v) { return text::format_fixed(v, 2); }

}  // namespace

GateThresholds gate_thresholds(const Value &fresh) {
    GateThresholds t;
    t.keyword_precision = setting(fresh, "keyword_precision_threshold", 0.1);
    t.semantic_relevance = setting(fresh, "semantic_relevance_threshold", 0.15);
    t.content_quality = setting(fresh, "content_quality_threshold", 0.3);
    // With the default of 0 any date score that is not negative passes, so recency filters only
    // once a threshold is set.
    t.recency = setting(fresh, "recency_threshold", 0);
    return t;
}

// The four weights share what the graphrag weight leaves. With the defaults that is 1 - 0.65 =
// 0.35, which gives keyword and semantic 0.1225 each, quality 0.07 and recency 0.035. A candidate
// with 1.0 in all four core scores thus reaches a final score of 0.35, not 1, which matters when
// choosing any cut on that score.
FinalWeights final_weights(const Value &fresh) {
    const double graphrag = setting(fresh, "graphrag_weight", 0.65);
    const double kw = setting(fresh, "keyword_precision_weight", 0.35);
    const double sw = setting(fresh, "semantic_relevance_weight", 0.35);
    const double qw = setting(fresh, "content_quality_weight", 0.2);
    const double rw = setting(fresh, "recency_weight", 0.1);
    const double total = kw + sw + qw + rw;
    const double allocation = 1.0 - graphrag;
    // Only the ratios count: weights 2, 1, 1, 0 act as 0.5, 0.25, 0.25, 0. A total of zero or less
    // cannot be divided by, so fixed shares take over.
    if (total > 0)
        return {allocation * (kw / total), allocation * (sw / total), allocation * (qw / total),
                allocation * (rw / total)};
    return {allocation * 0.35, allocation * 0.35, allocation * 0.2, allocation * 0.1};
}

ScoredCandidate score_candidate(const MergedCandidate &c, const ScoringInput &in, const ScoringServices &svc) {
    ScoredCandidate out;
    CandidateScores &s = out.scores;
    const std::string &doc = c.document;
    const bool keyword = common::truthy(value_or(c.metadata, "is_keyword_result", false));
    // The keyword test's tokens when it made them: on a chunk of megabytes
    // each pass over it counts.
    std::optional<Tokens> own;
    // A reference to the candidate's tokens or to those made here, so own has to stay in scope as
    // long as content is used.
    const Tokens &content = c.tokens ? *c.tokens : own.emplace(tokenize_views(doc));

    // A keyword candidate averages closeness and keyword hits: distance 0.4 with 3 of 4 keywords
    // found gives 0.6 * 0.5 + 0.75 * 0.5 = 0.675 before rounding. A vector candidate at the same
    // distance gets 0.6.
    s.similarity_score =
        keyword ? round2((1 - c.distance) * 0.5 + keyword_hit_ratio(content.lowered(), in.scoring_keywords) * 0.5)
                : round2(1 - c.distance);

    const double n_scoring = static_cast<double>(in.scoring_keywords.size());
    if (in.keywords.is_phrase_search) {
        // The keyword carries its brackets when the query wrote them, so one
        // case-sensitive test serves both forms. A phrase search without a
        // keyword matches nothing.
        if (!in.keywords.keywords.empty()) {
            const std::string &phrase = in.keywords.keywords.front();
            // All or nothing: one occurrence gives the full score, further ones add nothing, and a
            // phrase search records no partial matches.
            if (doc.find(phrase) != std::string::npos) {
                s.exact_match_score = 1.0;
                out.exact_matches.push_back({phrase, phrase, 1.0});
            }
        }
    } else {
        std::vector<std::string_view> query_views(in.scoring_keywords.begin(), in.scoring_keywords.end());
        double exact_sum = 0, partial_sum = 0;
        for (const KeywordMatch &m : find_keyword_matches(query_views, content.items())) {
            // Copied into strings because the matches leave with the result, while the tokens may
            // end with this call.
            HitMatch hit{std::string(m.query), std::string(m.content), m.score};
            if (m.score >= EXACT_MATCH_THRESHOLD) {
                exact_sum += m.score;
                out.exact_matches.push_back(std::move(hit));
            } else {
                partial_sum += m.score;
                out.partial_matches.push_back(std::move(hit));
            }
        }
        // Divided by the number of keywords, not of matches. With 4 keywords, one match at 1.0 and
        // one at 0.6 give 0.25 exact and 0.15 partial, hence a keyword precision of 0.25 + 0.075 =
        // 0.325. Without keywords both scores keep their defaults.
        if (n_scoring > 0) {
            if (!out.exact_matches.empty()) s.exact_match_score = exact_sum / n_scoring;
            s.partial_match_score = partial_sum / n_scoring;
        }
    }

    s.structure_score = structure_score(doc);
    s.content_score = content_score(doc);
    // Length is counted in code points: in bytes, a Korean text would look about three times as
    // long as it reads.
    s.length_score = length_score(static_cast<double>(text::cp_len(doc)), svc.chunk_size);
    // Grows evenly and then stays flat: 40 pieces give 0.4, 100 or more give 1.0.
    s.keyword_quality = std::min(static_cast<double>(text::split_views(doc, 100).size()) / 100.0, 1.0);
    s.date_score = date_score(c.metadata, svc.clock);
    // Has to follow the structure, content and length scores, which it is handed instead of
    // computing them again.
    s.relevance_score =
        round2(svc.relevance(doc, PreparedDocument{content, s.structure_score, s.content_score, s.length_score}));

    s.keyword_precision = s.exact_match_score + s.partial_match_score * 0.5;
    s.semantic_relevance = (s.similarity_score + s.relevance_score) / 2;
    s.content_quality = (s.content_score + s.length_score + s.structure_score) / 3;
    s.recency = s.date_score;

    const FinalWeights &w = in.weights;
    // With the default weights, core scores of 0.325, 0.6, 0.6 and 1.0 give about 0.04 + 0.074 +
    // 0.042 + 0.035 = 0.19.
    s.final_score = s.keyword_precision * w.keyword_precision + s.semantic_relevance * w.semantic_relevance +
                    s.content_quality * w.content_quality + s.recency * w.recency;
    return out;
}

bool gate(const CandidateScores &s, const Value &metadata, const GateThresholds &t) {
    const bool keyword_pass = s.keyword_precision >= t.keyword_precision;
    const bool semantic_pass = s.semantic_relevance >= t.semantic_relevance;
    const bool quality_pass = s.content_quality >= t.content_quality;
    const bool recency_pass = s.recency >= t.recency;
    const std::string source = label(metadata, "source", "unknown");
    // Keyword and semantic scores are alternatives, while quality and recency are both required.
    // Under the default thresholds a candidate without any keyword match still passes with
    // semantic 0.2 and quality 0.35.
    if ((keyword_pass || semantic_pass) && quality_pass && recency_pass) {
        logger().info("[PASS] " + source + " - 4점수: [키워드:" + f2(s.keyword_precision) + "≥" +
                      f2(t.keyword_precision) + "✓] [의미:" + f2(s.semantic_relevance) + "≥" +
                      f2(t.semantic_relevance) + "✓] [품질:" + f2(s.content_quality) + "≥" + f2(t.content_quality) +
                      "✓] [최신성:" + f2(s.recency) + "≥" + f2(t.recency) +
                      "✓] 최종점수:" + text::format_fixed(s.final_score, 3));
        return true;
    }
    std::string reasons;
    auto add = [&](const char *r) { reasons += (reasons.empty() ? "" : ", ") + std::string(r); };
    // Named as one reason and only when both fall short, since either alone would have been
    // enough.
    if (!keyword_pass && !semantic_pass) add("키워드/의미");
    if (!quality_pass) add("품질");
    if (!recency_pass) add("최신성");
    logger().info("[FAIL] " + source + " - 실패사유: " + reasons + " - 4점수: [키워드:" + f2(s.keyword_precision) +
                  "|" + f2(t.keyword_precision) + "] [의미:" + f2(s.semantic_relevance) + "|" +
                  f2(t.semantic_relevance) + "] [품질:" + f2(s.content_quality) + "|" + f2(t.content_quality) +
                  "] [최신성:" + f2(s.recency) + "|" + f2(t.recency) +
                  "] (날짜:" + label(metadata, "modification_date", "N/A") + ")");
    return false;
}

std::vector<SearchResult> score_candidates(const MergeResult &merged, const ScoringInput &input,
                                           const ScoringServices &services) {
    logger().info("🚀 50% 결합: 키워드 " + std::to_string(merged.keyword_to_score) + "개 + 벡터 " +
                  std::to_string(merged.vector_to_score) + "개 = 총 " + std::to_string(merged.results_to_score.size()) +
                  "개 4점수 계산");
    std::vector<SearchResult> processed;
    for (const MergedCandidate &c : merged.results_to_score) {
        // A scorer that throws ends the whole loop: the caller gets the exception, not the results
        // gathered so far.
        ScoredCandidate scored = score_candidate(c, input, services);
        if (!gate(scored.scores, c.metadata, input.gate)) continue;
        processed.push_back(make_search_result(c.document, c.metadata, scored.scores, scored.exact_matches,
                                               scored.partial_matches, input.thresholds));
    }
    return processed;
}

}  // namespace docmill::search
