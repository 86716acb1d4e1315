// The four scores, the gate and the result record over hand-built candidates,
// with the expected values worked out from the formulas.
#include "plugins/rag/docmill/search/hit_scoring.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/search/keyword_presearch.hpp"
#include "plugins/rag/docmill/search/result_ranking.hpp"
#include "plugins/rag/docmill/search/text_scores.hpp"

namespace se = docmill::search;
namespace dt = common::datetime;
using common::Value;

namespace {

// 2026-06-01 12:00 on both clocks.
se::RecencyClock fixed_clock() {
    // The local time carries no offset and the UTC time carries offset 0, so dates stored with or
    // without a zone can both be aged. Equal wall times keep the expected ages the same for either
    // kind.
    se::RecencyClock c;
    c.now_local = [] { return dt::DateTime{2026, 6, 1, 12, 0, 0, 0, std::nullopt}; };
    c.now_utc = [] { return dt::DateTime{2026, 6, 1, 12, 0, 0, 0, int64_t(0)}; };
    return c;
}

se::ScoringInput input(std::vector<std::string> scoring, bool phrase = false) {
    se::ScoringInput in;
    in.query = "q";
    // This copy has to come before the move below, which leaves the parameter empty.
    in.keywords.keywords = scoring;
    in.keywords.is_phrase_search = phrase;
    in.scoring_keywords = std::move(scoring);
    // Empty settings select the built-in weights, so the expected scores below rest on the
    // defaults.
    in.thresholds = Value::object();
    in.weights = se::final_weights(Value::object());
    return in;
}

se::ScoringServices services(double relevance) {
    se::ScoringServices s;
    // The relevance is a constant that ignores the text, which lets a test work out the other
    // scores by hand. It is captured by value because the lambda outlives this call.
    s.relevance = [relevance](const std::string &, const se::PreparedDocument &) { return relevance; };
    s.chunk_size = 1000;
    s.clock = fixed_clock();
    return s;
}

Value meta(Value extra = Value::object()) {
    Value m = {{"source", "/d/a.txt"}};
    // Keys in extra replace the base ones, so a test can give its own "source".
    for (auto it = extra.begin(); it != extra.end(); ++it) m[it.key()] = it.value();
    return m;
}

}  // namespace

TEST(HitScoring, KeywordCandidateScoresByHand) {
    const std::string text = "태양광 발전 시스템";
    // The is_keyword_result flag selects the mixed similarity formula; without it the distance
    // alone counts, as the vector candidate further down shows.
    se::MergedCandidate c{text, 0.4, meta({{"is_keyword_result", true}}), nullptr};
    se::ScoredCandidate out = se::score_candidate(c, input({"태양광", "배터리"}), services(0.437));
    const se::CandidateScores &s = out.scores;
    // (1 - 0.4) * 0.5 + (1 of 2 keywords) * 0.5
    EXPECT_DOUBLE_EQ(s.similarity_score, 0.55);
    ASSERT_EQ(out.exact_matches.size(), 1u);
    EXPECT_EQ(out.exact_matches[0].query, "태양광");
    EXPECT_TRUE(out.partial_matches.empty());
    EXPECT_DOUBLE_EQ(s.exact_match_score, 0.5);
    EXPECT_DOUBLE_EQ(s.partial_match_score, 0.0);
    // The service returned 0.437, so the relevance is rounded to two decimals before it enters the
    // mean checked below.
    EXPECT_DOUBLE_EQ(s.relevance_score, 0.44);
    EXPECT_DOUBLE_EQ(s.keyword_precision, 0.5);
    EXPECT_DOUBLE_EQ(s.semantic_relevance, (0.55 + 0.44) / 2);
    EXPECT_DOUBLE_EQ(s.keyword_quality, 0.03);
    // The text has 3 + 1 + 2 + 1 + 3 = 10 code points, and 1000 is the chunk size set in
    // services(). The quality is the plain mean of the three text scores.
    const double quality = (se::content_score(text) + se::length_score(10, 1000) + se::structure_score(text)) / 3;
    EXPECT_DOUBLE_EQ(s.content_quality, quality);
    EXPECT_EQ(s.date_score, 0.0);  // no date at all
    // Each default weight (0.35, 0.35, 0.2) is scaled by a further 0.35. The recency term is left
    // out because the date score is 0. The comparison allows 1e-12 since the order of the
    // additions may differ.
    const double expected = 0.5 * (0.35 * 0.35) + s.semantic_relevance * (0.35 * 0.35) + quality * (0.35 * 0.2);
    EXPECT_NEAR(s.final_score, expected, 1e-12);

    // A vector candidate: the distance alone, two decimals.
    se::MergedCandidate v{text, 0.333, meta(), nullptr};
    // 1 - 0.333 = 0.667 becomes 0.67. The unmatched keyword does not lower it, because a vector
    // candidate has no keyword share.
    EXPECT_DOUBLE_EQ(se::score_candidate(v, input({"배터리"}), services(0)).scores.similarity_score, 0.67);
    // No scoring keyword: half the distance similarity, no matches.
    se::ScoredCandidate empty = se::score_candidate(c, input({}), services(0));
    // (1 - 0.4) * 0.5 = 0.3: the keyword half contributes nothing, and an empty keyword list must
    // not lead to a division by zero.
    EXPECT_DOUBLE_EQ(empty.scores.similarity_score, 0.3);
    EXPECT_EQ(empty.scores.exact_match_score, 0.0);
    EXPECT_EQ(empty.scores.partial_match_score, 0.0);
}

TEST(HitScoring, PhraseMatchesAreCaseSensitiveAndKeepBrackets) {
    struct Case {
        const char *phrase, *text;
        double exact;
    };
    // Brackets belong to the phrase when the query has them, so the text must hold them too. A
    // phrase without brackets is still found inside a bracketed text.
    const Case cases[] = {
        {"[Solar Cell]", "about [Solar Cell] units", 1.0},
        {"[Solar Cell]", "about Solar Cell units", 0.0},
        {"Solar Cell", "about [Solar Cell] units", 1.0},
        {"Solar Cell", "about solar cell units", 0.0},
    };
    for (const Case &c : cases) {
        se::MergedCandidate cand{c.text, 0.5, meta({{"is_keyword_result", true}}), nullptr};
        se::ScoredCandidate out = se::score_candidate(cand, input({c.phrase}, true), services(0));
        EXPECT_EQ(out.scores.exact_match_score, c.exact) << c.phrase << " / " << c.text;
        EXPECT_EQ(out.exact_matches.size(), c.exact > 0 ? 1u : 0u);
        EXPECT_TRUE(out.partial_matches.empty());
    }
    // The keyword share of the similarity ignores case.
    se::MergedCandidate lower{"about solar cell units", 0.5, meta({{"is_keyword_result", true}}), nullptr};
    // (1 - 0.5) * 0.5 + 1 * 0.5 = 0.75, for the same text that gets an exact score of 0 in the
    // last table row. The two case rules are separate and must stay so.
    EXPECT_DOUBLE_EQ(se::score_candidate(lower, input({"Solar Cell"}, true), services(0)).scores.similarity_score,
                     0.75);
}

TEST(HitScoring, DateScores) {
    struct Case {
        const char *name;
        Value metadata;
        double score;
    };
    // The score is 1 - days / 730 with a floor of 0.1: 365 days give 0.5, and 730 days would give
    // 0 but stop at 0.1. There is no ceiling at 1, so 365 days ahead give 1.5. 21:00 at +09:00 is
    // 12:00 UTC, exactly a year before the fixed clock. A numeric zero counts as a date, while
    // empty or unreadable text passes the choice on to the timestamp; 0.0 is left for metadata
    // where neither can be used.
    const Case cases[] = {
        {"a year old", {{"modification_date", "2025-06-01 12:00:00"}}, 0.5},
        {"a year old, ISO with offset", {{"modification_date", "2025-06-01T21:00:00+09:00"}}, 0.5},
        {"a year old, Z", {{"modification_date", "2025-06-01T12:00:00Z"}}, 0.5},
        {"two years", {{"modification_date", "2024-06-01"}}, 0.1},
        {"a year ahead", {{"modification_date", "2027-06-01 12:00:00"}}, 1.5},
        {"an hour ahead floors to -1 day", {{"modification_date", "2026-06-01 13:00:00"}}, 1.0 + 1.0 / 730},
        {"numeric zero read as seconds", {{"modification_date", 0}}, 0.1},
        {"empty text, timestamp used", {{"modification_date", ""}, {"timestamp", "2025-06-01T12:00:00"}}, 0.5},
        {"unreadable date, timestamp used", {{"modification_date", "soon"}, {"timestamp", "2025-06-01T12:00:00"}}, 0.5},
        {"nothing usable", {{"modification_date", "soon"}, {"timestamp", ""}}, 0.0},
        {"no keys", Value::object(), 0.0},
    };
    for (const Case &c : cases) EXPECT_DOUBLE_EQ(se::date_score(c.metadata, fixed_clock()), c.score) << c.name;
}

TEST(HitScoring, WeightsFromFreshSettings) {
    const se::FinalWeights d = se::final_weights(Value::object());
    EXPECT_NEAR(d.keyword_precision, 0.35 * 0.35, 1e-15);
    EXPECT_NEAR(d.recency, 0.35 * 0.1, 1e-15);
    // Four weights of zero would leave nothing to divide by, so the defaults take over, here
    // scaled by 1 - 0.5 for the graph share. Zeros count the same as text, integer or float.
    Value zeros = {{"keyword_precision_weight", "0"},
                   {"semantic_relevance_weight", 0},
                   {"content_quality_weight", 0.0},
                   {"recency_weight", "0.0"},
                   {"graphrag_weight", 0.5}};
    const se::FinalWeights z = se::final_weights(zeros);
    EXPECT_NEAR(z.keyword_precision, 0.5 * 0.35, 1e-15);
    EXPECT_NEAR(z.content_quality, 0.5 * 0.2, 1e-15);
    // A graph share of 1 scales the other four weights by 1 - 1 = 0, so they vanish altogether.
    const se::FinalWeights all_graph = se::final_weights({{"graphrag_weight", 1}});
    EXPECT_EQ(
        all_graph.keyword_precision + all_graph.semantic_relevance + all_graph.content_quality + all_graph.recency,
        0.0);
    // Weights are divided by their sum: 1 / 2 = 0.5, times the default scale of 0.35 gives 0.175.
    // A zero weight stays zero as long as the sum is not zero.
    Value two = {{"keyword_precision_weight", "1"},
                 {"semantic_relevance_weight", "1"},
                 {"content_quality_weight", "0"},
                 {"recency_weight", "0"}};
    const se::FinalWeights t = se::final_weights(two);
    EXPECT_NEAR(t.keyword_precision, 0.175, 1e-15);
    EXPECT_NEAR(t.semantic_relevance, 0.175, 1e-15);
    EXPECT_EQ(t.content_quality, 0.0);
    // Text that is no number raises an error instead of falling back to a default; the thresholds
    // below follow the same rule.
    EXPECT_THROW(se::final_weights({{"recency_weight", "high"}}), common::ValueError);
    EXPECT_THROW(se::gate_thresholds({{"keyword_precision_threshold", "x"}}), common::ValueError);
}

TEST(HitScoring, GateAllowsEqualityAndNamesReasons) {
    const se::GateThresholds t = se::gate_thresholds(Value::object());
    // Semantic relevance, quality and recency sit exactly on their default limits of 0.15, 0.3 and
    // 0. The keyword score of 0 is under 0.1, but a sufficient semantic score makes up for it.
    se::CandidateScores edge;
    edge.keyword_precision = 0;
    edge.semantic_relevance = 0.15;
    edge.content_quality = 0.3;
    edge.recency = 0;
    EXPECT_TRUE(se::gate(edge, meta(), t));

    // Keyword (0.05 < 0.10) and semantic (0.10 < 0.15) both miss, which gives one joint reason.
    // Quality gives a second one. Recency meets its limit of 0 and is not named.
    se::CandidateScores low;
    low.keyword_precision = 0.05;
    low.semantic_relevance = 0.1;
    low.content_quality = 0.2;
    // The gate reports to standard output. The result is kept in a variable and asserted after the
    // capture ends, so that a failure message of the test itself is not swallowed.
    testing::internal::CaptureStdout();
    const bool low_passed = se::gate(low, meta({{"modification_date", "2024-01-02"}}), t);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(low_passed);
    EXPECT_NE(out.find("[FAIL] /d/a.txt - 실패사유: 키워드/의미, 품질 - 4점수: [키워드:0.05|0.10] [의미:0.10|0.15] "
                       "[품질:0.20|0.30] [최신성:0.00|0.00] (날짜:2024-01-02)"),
              std::string::npos)
        << out;

    // Semantic carries a failing keyword score; the pass line still shows "≥ ✓".
    se::CandidateScores semantic = edge;
    semantic.semantic_relevance = 0.5;
    semantic.final_score = 0.2345;
    testing::internal::CaptureStdout();
    // These limits differ from the defaults in recency alone, 0.2 against a score of 0, so the
    // refusal has a single reason. Metadata without a source is logged as "unknown".
    const bool stale_passed = se::gate(semantic, Value::object(), {0.1, 0.15, 0.3, 0.2});
    const bool semantic_passed = se::gate(semantic, Value::object(), t);
    out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(stale_passed);
    EXPECT_TRUE(semantic_passed);
    EXPECT_NE(out.find("실패사유: 최신성"), std::string::npos);
    EXPECT_NE(out.find("[PASS] unknown - 4점수: [키워드:0.00≥0.10✓]"), std::string::npos);
    EXPECT_NE(out.find("최종점수:0.234"), std::string::npos);
}

TEST(SearchResultRecord, ShapeDefaultsAndRounding) {
    // 0.125 is exact in binary, so it is a true tie and goes to the even digit. 2.675 is stored
    // slightly below its decimal value and 0.135 slightly above, which is why they round in
    // opposite directions.
    EXPECT_EQ(se::round2(0.125), 0.12);
    EXPECT_EQ(se::round2(0.2049), 0.2);
    EXPECT_EQ(se::round2(2.675), 2.67);
    EXPECT_EQ(se::round2(0.135), 0.14);

    se::CandidateScores s;
    s.final_score = 0.125;
    // The same number goes into both fields so that their two places in the record can be compared
    // after rounding.
    s.date_score = s.recency = 0.505;
    Value thresholds = {{"keyword_precision", 0.5}};
    // The chunk leaves out most optional keys, which brings out the defaults of the record. Its
    // filename differs from its source, to show which of the two is written.
    Value chunk = {{"source", "/full/path/a.txt"}, {"filename", "a.txt"},    {"timestamp", nullptr},
                   {"search_method", "vector"},    {"is_keyword_result", 1}, {"extracted_questions", "q"}};
    se::SearchResult r = se::make_search_result("text", chunk, s, {}, {{"k", "kw", 0.8}}, thresholds);
    Value v = r.to_value();
    std::vector<std::string> top;
    for (auto it = v.begin(); it != v.end(); ++it) top.push_back(it.key());
    EXPECT_EQ(top, (std::vector<std::string>{"content", "metadata"}));
    std::vector<std::string> keys;
    for (auto it = r.metadata.begin(); it != r.metadata.end(); ++it) keys.push_back(it.key());
    // The comparison covers the order as well as the names, so a key added or moved in the record
    // must be changed here too. The chunk's search_method and extracted_questions are not carried
    // over.
    EXPECT_EQ(keys, (std::vector<std::string>{"source", "filename", "chunk_index", "total_chunks", "page_number",
                                              "timestamp", "modification_date", "user_id", "rag_mode",
                                              "extraction_engine", "is_keyword_result", "final_score", "core_scores",
                                              "main_scores", "sub_scores", "matches", "thresholds"}));
    // The record's filename takes the source path, not the chunk's own filename.
    EXPECT_EQ(r.metadata["filename"], "/full/path/a.txt");
    // An absent chunk_index is still written, as null, while page_number, user_id and rag_mode
    // below receive real defaults.
    EXPECT_TRUE(r.metadata["chunk_index"].is_null());
    EXPECT_EQ(r.metadata["page_number"], 1);
    EXPECT_EQ(r.metadata["user_id"], "all");
    EXPECT_EQ(r.metadata["rag_mode"], "normal");
    EXPECT_EQ(r.metadata["extraction_engine"], "");
    // The flag is passed on as the value it was, the integer 1, without turning into a boolean.
    EXPECT_EQ(r.metadata["is_keyword_result"], 1);
    EXPECT_EQ(r.metadata["final_score"], 0.12);
    EXPECT_EQ(r.metadata["core_scores"]["recency"], r.metadata["main_scores"]["date_score"]);
    // A list without matches is written as an empty array rather than null, so a reader can loop
    // over it unconditionally.
    EXPECT_EQ(r.metadata["matches"]["exact_matches"], Value::array());
    EXPECT_EQ(r.metadata["matches"]["partial_matches"][0], (Value{{"query", "k"}, {"content", "kw"}, {"score", 0.8}}));
    EXPECT_EQ(r.metadata["thresholds"], thresholds);
}

TEST(HitScoring, RankingIsStableOnRoundedScores) {
    se::CandidateScores a, b, c;
    a.final_score = 0.2;     // keyword candidate, scored first
    b.final_score = 0.2049;  // rounds to 0.2 as well
    c.final_score = 0.21;
    // The scores become 0.2, 0.2 and 0.21 in the records. A sort on the raw values would put b
    // (0.2049) ahead of a; on the rounded ones they tie and keep the order in which they were
    // scored.
    std::vector<se::SearchResult> list = {
        se::make_search_result("a", {{"source", "a"}}, a, {}, {}, Value::object()),
        se::make_search_result("b", {{"source", "b"}}, b, {}, {}, Value::object()),
        se::make_search_result("c", {{"source", "c"}}, c, {}, {}, Value::object()),
    };
    testing::internal::CaptureStdout();
    // The 7 is the candidate count for the log line; the number that passed comes from the list
    // itself.
    se::rank_results(list, "q", 7);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(list[0].content, "c");
    EXPECT_EQ(list[1].content, "a");
    EXPECT_EQ(list[2].content, "b");
    EXPECT_NE(out.find("쿼리: 'q' | 후보: 7개 → 통과: 3개"), std::string::npos);
    EXPECT_NE(out.find("  1. c - 점수:0.210 [키:0.00 의:0.00 품:0.00 최:0.00]"), std::string::npos);
}

TEST(HitScoring, PreparedRelevanceEqualsThePlainScore) {
    se::RelevanceContext ctx;
    // Keys outside this list yield no value, so both overloads also have to treat an absent weight
    // alike.
    ctx.weight = [](std::string_view key) -> std::optional<double> {
        if (key == "exact_match") return 0.35;
        if (key == "partial_match") return 0.175;
        if (key == "similarity") return 0.35;
        if (key == "structure" || key == "content") return 0.1;
        if (key == "length") return 0.06;
        return std::nullopt;
    };
    ctx.similarity = [](std::string_view a, std::string_view b) { return se::word_count_similarity(a, b); };
    ctx.chunk_size = 200;
    // The blank query, the lone question mark and the empty document cover the cases with little
    // or nothing to tokenize.
    const char *queries[] = {"스마트팜 수경재배 양액", "solar battery storage", "  ", "?"};
    const char *docs[] = {"스마트팜 수경재배는 양액을 쓴다.\n\n관리 방법.", "Solar battery storage keeps energy.", ""};
    for (const char *q : queries)
        for (const char *d : docs) {
            se::Tokens doc_tokens = se::tokenize_views(d);
            // The length is counted in code points, and 200 has to equal ctx.chunk_size; otherwise
            // the prepared length score would differ from the one the plain overload computes.
            const double length = se::length_score(static_cast<double>(common::text::cp_len(d)), 200);
            se::PreparedDocument prepared{doc_tokens, se::structure_score(d), se::content_score(d), length};
            // Exact equality is intended: the prepared path must combine the same terms in the
            // same way, not just come close.
            EXPECT_EQ(se::relevance_score(q, se::tokenize_views(q), d, prepared, ctx), se::relevance_score(q, d, ctx))
                << q << " / " << d;
        }
}

// A keyword candidate carries the tokens its test made; scoring with them must
// give what scoring the bare text gives, the lower-cased text included (it
// keeps the blanks that tokenizing strips).
TEST(HitScoring, CarriedTokensScoreAsTheText) {
    // The texts mix outer blanks, tabs and line breaks with letters whose lower case is special:
    // the final sigma, ß, and İ, which becomes two code points.
    const char *texts[] = {"  Solar BATTERY storage keeps Energy.  ", "태양광 발전 시스템\n\n배터리 저장 장치",
                           "\tΣΊΣΥΦΟΣ Straße İstanbul solar-battery\n", "SOLAR  battery"};
    const std::vector<std::vector<std::string>> keyword_sets = {
        {"solar", "battery"}, {"태양광", "배터리"}, {"σίσυφος", "strasse"}, {" solar", "battery "}};
    for (const char *t : texts)
        for (const auto &kws : keyword_sets) {
            se::QueryKeywords kw{kws, false};
            std::optional<se::KeywordCandidate> found = se::process_keyword_match(t, meta(), kw, std::nullopt);
            // Pairs the keyword test turns down have no candidate to score, so they are skipped.
            if (!found) continue;
            // This is an ASSERT because the tokens are dereferenced right after it.
            ASSERT_TRUE(found->tokens) << t;
            EXPECT_EQ(found->document, t);
            EXPECT_EQ(found->tokens->lowered(), common::text::lower(t));
            Value m = meta({{"is_keyword_result", true}});
            // The two candidates differ in the token pointer alone. With nullptr the scorer has to
            // work from the document text, so a difference below can come from nothing else.
            se::MergedCandidate carried{found->document, found->distance, m, found->tokens};
            se::MergedCandidate bare{found->document, found->distance, m, nullptr};
            se::ScoringInput in = input(kws);
            se::ScoredCandidate a = se::score_candidate(carried, in, services(0.5));
            se::ScoredCandidate b = se::score_candidate(bare, in, services(0.5));
            EXPECT_EQ(a.scores.similarity_score, b.scores.similarity_score) << t;
            EXPECT_EQ(a.scores.exact_match_score, b.scores.exact_match_score) << t;
            EXPECT_EQ(a.scores.partial_match_score, b.scores.partial_match_score) << t;
            EXPECT_EQ(a.scores.final_score, b.scores.final_score) << t;
            EXPECT_EQ(a.exact_matches.size(), b.exact_matches.size()) << t;
            EXPECT_EQ(a.partial_matches.size(), b.partial_matches.size()) << t;
        }
}
