// Category allocation with source turns, the final cut, and the whole-file
// expansion over a store double that holds chunks of several owners.
#include <gtest/gtest.h>

#include <map>

#include "common/errors.hpp"
#include "plugins/rag/docmill/search/final_cut.hpp"
#include "plugins/rag/docmill/search/result_ranking.hpp"

namespace se = docmill::search;
using common::Value;

namespace {

// A passed result as the scoring records it: content, source, owner, keyword precision, final score.
se::SearchResult hit(const std::string &content, const std::string &source, double precision, double score,
                     const std::string &owner = "u1") {
    // The fixed values below are inputs to the whole-file expansion test, which expects them
    // multiplied by 0.8 or 0.9. Changing one here means changing the expected products there.
    se::CandidateScores s;
    s.keyword_precision = precision;
    s.final_score = score;
    s.similarity_score = 0.5;
    s.relevance_score = 0.25;
    s.keyword_quality = 0.4;
    s.semantic_relevance = 0.375;
    s.content_quality = 0.6;
    return se::make_search_result(content, {{"source", source}, {"user_id", owner}}, s, {}, {}, Value::object());
}

// Reduces results to their texts so that a comparison covers selection and order at once. It can
// tell results apart only if a test gives them distinct contents.
std::vector<std::string> contents(const std::vector<se::SearchResult> &list) {
    std::vector<std::string> out;
    for (const auto &r : list) out.push_back(r.content);
    return out;
}

// Runs f and returns what it printed to stdout. GoogleTest allows one stdout capture at a time, so
// f must not call captured itself.
template <class F>
std::string captured(F &&f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(CategoryAllocation, SharesAndTopK) {
    EXPECT_EQ(se::category_allocation(5, 0.4), 2);
    EXPECT_EQ(se::category_allocation(3, 0.3), 1);  // 0.8999... truncates to 0, raised to 1
    EXPECT_EQ(se::category_allocation(10, 0.3), 3);
    // The minimum of 1 holds even for a top_k of 0; the empty result for that case is checked on
    // allocate_results below.
    EXPECT_EQ(se::category_allocation(0, 0.4), 1);

    // Exact (>= 0.1): e1..e3 from three files; partial (>= 0.05): p1..p4; semantic: s1..s4.
    std::vector<se::SearchResult> processed;
    // Every result has its own source, so taking turns between sources leaves the order within a
    // category unchanged.
    for (int i = 1; i <= 3; ++i) processed.push_back(hit("e" + std::to_string(i), "f" + std::to_string(i), 0.8, 0.3));
    for (int i = 1; i <= 4; ++i) processed.push_back(hit("p" + std::to_string(i), "g" + std::to_string(i), 0.07, 0.25));
    for (int i = 1; i <= 4; ++i) processed.push_back(hit("s" + std::to_string(i), "h" + std::to_string(i), 0.0, 0.2));
    const Value fresh = {{"keyword_precision_threshold", 0.1}};
    struct Case {
        int64_t top_k;
        std::vector<std::string> expected;
    };
    // The lists follow shares of 0.4 exact, 0.3 partial and 0.3 semantic, each truncated but at
    // least 1. For top_k 5 that is 2, 1 and 1, so four results rather than five. For 10 it is 4, 3
    // and 3, but only three exact results exist and the free place is not refilled, giving nine.
    // For 1 each share is 1, and the joined list still ends after e1.
    const Case cases[] = {
        {0, {}},
        {-2, {}},
        {1, {"e1"}},
        {3, {"e1", "p1", "s1"}},
        {5, {"e1", "e2", "p1", "s1"}},
        {10, {"e1", "e2", "e3", "p1", "p2", "p3", "s1", "s2", "s3"}},
        {20, {"e1", "e2", "e3", "p1", "p2", "p3", "p4", "s1", "s2", "s3", "s4"}},
    };
    for (const Case &c : cases) {
        std::vector<se::SearchResult> got;
        std::string log = captured([&] { got = se::allocate_results(processed, c.top_k, fresh); });
        EXPECT_EQ(contents(got), c.expected) << "top_k " << c.top_k;
        // The number before the arrow counts the classified results, not the chosen ones, so it
        // stays 3 for every top_k, including 0 and -2.
        EXPECT_NE(log.find("🔄 카테고리 분류: 정확키워드 3개 → "), std::string::npos);
    }
    // Only semantic results: top_k 5 allocates a single one.
    std::vector<se::SearchResult> semantic(processed.begin() + 7, processed.end());
    // Skipping seven entries leaves s1 to s4. The semantic share is 5*0.3 = 1.5, truncated to 1,
    // and the shares of the two empty categories are not handed over.
    EXPECT_EQ(contents(se::allocate_results(semantic, 5, fresh)), (std::vector<std::string>{"s1"}));
}

TEST(CategoryAllocation, SourcesTakeTurns) {
    // Eight results of A, then one each of B, C and D, all exact keyword.
    std::vector<se::SearchResult> processed;
    // A1 to A8 score from 0.299 down to 0.292, all above B1 at 0.25, so plain score order would
    // put all of A before the other sources.
    for (int i = 1; i <= 8; ++i) processed.push_back(hit("A" + std::to_string(i), "A", 0.9, 0.3 - i * 0.001));
    processed.push_back(hit("B1", "B", 0.9, 0.25));
    processed.push_back(hit("C1", "C", 0.9, 0.24));
    processed.push_back(hit("D1", "D", 0.9, 0.23));
    std::vector<se::SearchResult> got;
    std::string log = captured([&] {
        got = se::allocate_results(processed, 20, {{"keyword_precision_threshold", 0.1}});
    });
    // The first round takes one result per source, after which only A has more to give. The exact
    // share is 20*0.4 = 8, yet the list ends at seven: A supplies four of its eight results and
    // the last place stays empty.
    EXPECT_EQ(contents(got), (std::vector<std::string>{"A1", "B1", "C1", "D1", "A2", "A3", "A4"}));
    EXPECT_NE(log.find("🔄 카테고리 분류: 정확키워드 11개 → 7개 선택"), std::string::npos);
    EXPECT_NE(log.find("🔄 소스 다양성: 4개 문서에서 선택됨"), std::string::npos);

    // Five results of one file, take_count 2: its two best in score order.
    std::vector<se::SearchResult> one_file;
    for (int i = 1; i <= 5; ++i) one_file.push_back(hit("X" + std::to_string(i), "X", 0.9, 0.3 - i * 0.01));
    EXPECT_EQ(contents(se::allocate_results(one_file, 5, {{"keyword_precision_threshold", 0.1}})),
              (std::vector<std::string>{"X1", "X2"}));

    // Classification uses the fresh settings only: without the key, 0.7 and 0.05.
    std::vector<se::SearchResult> mid = {hit("m", "M", 0.5, 0.3)};
    // Precision 0.5 lies between the two defaults, so the result counts as partial; under the 0.1
    // threshold used above it would have been exact.
    log = captured([&] { se::allocate_results(mid, 5, Value::object()); });
    EXPECT_NE(log.find("부분키워드 1개 → 1개 선택"), std::string::npos);
    // A threshold that is present but not numeric raises an error; the default stands in only for
    // an absent key.
    EXPECT_THROW(se::allocate_results(mid, 5, {{"keyword_precision_threshold", "high"}}), common::ValueError);
}

TEST(FinalCut, NormalModeDropsBelowThresholdAndCutsToTopK) {
    // The input is in ascending score order, so the expected output also proves the sort. The
    // limit is inclusive: 0.15 stays and 0.14 goes.
    std::vector<se::SearchResult> allocated = {hit("low", "a", 0, 0.14), hit("mid", "b", 0, 0.15),
                                               hit("top", "c", 0, 0.31)};
    std::vector<se::SearchResult> out;
    std::string log = captured([&] { out = se::cut_by_score(allocated, 5); });
    EXPECT_EQ(contents(out), (std::vector<std::string>{"top", "mid"}));
    EXPECT_NE(log.find("🚫 final_score < 0.15인 1개 결과 필터링됨 (원본 3개 → 2개)"), std::string::npos);
    EXPECT_EQ(contents(se::cut_by_score(allocated, 1)), (std::vector<std::string>{"top"}));

    std::vector<se::SearchResult> none;
    // The empty settings select normal mode, which needs no chunk fetcher, hence the empty last
    // argument. The only result scores 0.1 and is dropped, so the summary has to cope with an
    // empty list: averages print as 0.00 and the best-score line is left out.
    log = captured([&] { none = se::finish_results({hit("x", "a", 0, 0.1)}, 5, allocated, Value::object(), {}); });
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(log.find("최고 점수"), std::string::npos);
    EXPECT_NE(log.find("전체 결과: 0개 (벡터:0개, 키워드:0개)"), std::string::npos);
    EXPECT_NE(log.find("평균 점수: 유사도 0.00, 관련성 0.00, 키워드품질 0.00"), std::string::npos);
}

TEST(FinalCut, ModeSwitch) {
    struct Case {
        Value value;
        bool large;
    };
    // Strings are matched without regard to case, and "on" is not among the accepted words. The
    // type of a number matters as well: integer 1 switches the mode on, floating 1.0 does not.
    const Case cases[] = {{"YES", true}, {"True", true}, {"1", true},  {"on", false},
                          {"no", false}, {true, true},   {1.0, false}, {1, true}};
    for (const Case &c : cases)
        EXPECT_EQ(se::large_context_mode({{"large_context_chunking", c.value}}), c.large) << c.value.dump();
    EXPECT_FALSE(se::large_context_mode(Value::object()));
}

namespace {

// Stored chunks of several files and owners; get answers one (source, owner).
struct StoreDouble {
    struct Row {
        std::string source, owner, text;
        Value chunk_index;
    };
    std::vector<Row> rows;
    // Records each call in order, so a test can check which source and owner were requested and
    // that no file was read twice.
    std::vector<std::pair<std::string, std::string>> asked;

    // The returned function captures this, so the store must outlive it.
    se::FileChunksFetch fetch() {
        return [this](const std::string &source, const std::string &owner) {
            asked.emplace_back(source, owner);
            Value out = {{"ids", Value::array()}, {"documents", Value::array()}, {"metadatas", Value::array()}};
            for (const Row &r : rows) {
                // Source and owner must both match; a lookup with the wrong owner gets another
                // owner's rows or empty arrays, never a mix.
                if (r.source != source || r.owner != owner) continue;
                out["documents"].push_back(r.text);
                out["metadatas"].push_back(
                    {{"source", r.source}, {"user_id", r.owner}, {"chunk_index", r.chunk_index}});
            }
            return out;
        };
    }
};

}  // namespace

TEST(WholeFileExpansion, InheritsScoresAndOrdersBySourceThenChunk) {
    StoreDouble store;
    // Rows go in from chunk 40 down to 1, so ascending output can only come from sorting. Running
    // past 9 also tells numeric order from text order, where 10 would come before 2.
    for (int i = 40; i >= 1; --i) store.rows.push_back({"/z/big.txt", "u1", "big " + std::to_string(i), i});
    store.rows.push_back({"/a/small.txt", "shared", "small 2", 2});
    store.rows.push_back({"/a/small.txt", "shared", "small 1", 1});
    // Another owner's copy of both files: never fetched.
    store.rows.push_back({"/z/big.txt", "u2", "foreign big", 0});
    store.rows.push_back({"/a/small.txt", "u2", "foreign small", 0});

    std::vector<se::SearchResult> allocated = {hit("big 7", "/z/big.txt", 0.5, 0.3, "u1"),
                                               hit("small 2", "/a/small.txt", 0.2, 0.2, "shared")};
    std::vector<se::SearchResult> out;
    std::string log = captured([&] {
        out = se::finish_results(allocated, 1, allocated, {{"large_context_chunking", "yes"}}, store.fetch());
    });

    ASSERT_EQ(out.size(), 42u);  // no top_k cut, nothing dropped below 0.15
    EXPECT_EQ(out[0].content, "small 1");
    EXPECT_EQ(out[1].content, "small 2");
    // The two small chunks occupy indexes 0 and 1, so big chunk i sits at 1 + i and the matched
    // big 7 at index 8.
    for (int i = 1; i <= 40; ++i) EXPECT_EQ(out[1 + i].content, "big " + std::to_string(i));
    for (const auto &r : out) EXPECT_NE(r.metadata["user_id"], "u2");
    // Files are requested once each, in allocation order and with the owner of the matched result.
    // The output order by source path is therefore made after fetching.
    EXPECT_EQ(store.asked,
              (std::vector<std::pair<std::string, std::string>>{{"/z/big.txt", "u1"}, {"/a/small.txt", "shared"}}));

    const Value &matched = out[8].metadata;  // big 7
    EXPECT_EQ(out[8].content, "big 7");
    EXPECT_EQ(matched["original_match"], true);
    EXPECT_EQ(matched["is_large_context_chunk"], true);
    EXPECT_EQ(matched["final_score"], 0.3);
    // A chunk that was itself a search hit keeps its scores unscaled; the 0.8 and 0.9 factors
    // apply to its unmatched neighbours.
    EXPECT_EQ(matched["core_scores"], allocated[0].metadata["core_scores"]);

    const Value &other = out[2].metadata;  // big 1
    EXPECT_EQ(other["original_match"], false);
    // An unmatched chunk takes its scores from the hit in the same file, here big 7: 0.3*0.8 =
    // 0.24. The exact match score is not inherited but set to 0.
    EXPECT_DOUBLE_EQ(other["final_score"].get<double>(), 0.3 * 0.8);
    EXPECT_DOUBLE_EQ(other["main_scores"]["similarity_score"].get<double>(), 0.5 * 0.8);
    EXPECT_DOUBLE_EQ(other["main_scores"]["relevance_score"].get<double>(), 0.25 * 0.8);
    EXPECT_EQ(other["main_scores"]["exact_match_score"], 0.0);
    EXPECT_DOUBLE_EQ(other["sub_scores"]["keyword_quality"].get<double>(), 0.4 * 0.8);
    EXPECT_DOUBLE_EQ(other["core_scores"]["keyword_precision"].get<double>(), 0.5 * 0.8);
    // The scaling starts from the recorded score, which is 0.375 rounded to 0.38, so the result is
    // 0.304 and not 0.3.
    EXPECT_DOUBLE_EQ(other["core_scores"]["semantic_relevance"].get<double>(), 0.38 * 0.8);
    // Content quality is reduced less than the other scores: 0.6*0.9 = 0.54.
    EXPECT_DOUBLE_EQ(other["core_scores"]["content_quality"].get<double>(), 0.6 * 0.9);
    EXPECT_EQ(other["core_scores"]["recency_score"], 1.0);  // a scored result keeps "recency"
    EXPECT_EQ(other["sub_scores"].size(), 1u);

    EXPECT_NE(log.find("매칭된 파일 2개에서 모든 청크를 검색합니다."), std::string::npos);
    EXPECT_NE(log.find("  - /z/big.txt: 40개 청크 발견"), std::string::npos);
    EXPECT_NE(log.find("- 확장된 전체 청크: 42개"), std::string::npos);
    EXPECT_NE(log.find("[DEBUG] 첫 번째 결과 구조: ['content', 'metadata']"), std::string::npos);
}

TEST(WholeFileExpansion, FallsBackToTheAllocatedList) {
    StoreDouble empty;
    std::vector<se::SearchResult> allocated = {hit("b", "/b.txt", 0.5, 0.1), hit("a", "/a.txt", 0.5, 0.3)};
    // Nothing stored for the owner: the allocated list, in allocation order, uncut.
    EXPECT_EQ(contents(se::expand_whole_files(allocated, empty.fetch())), (std::vector<std::string>{"b", "a"}));
    // A failing read of unexpected shape: logged, allocated list kept.
    std::vector<se::SearchResult> kept;
    std::string log = captured([&] {
        kept = se::expand_whole_files(allocated, [](const std::string &, const std::string &) {
            // A string where a list of documents belongs makes the expansion fail inside; the
            // error must not reach the caller.
            return Value{{"documents", "not a list"}};
        });
    });
    EXPECT_EQ(contents(kept), (std::vector<std::string>{"b", "a"}));
    EXPECT_NE(log.find("원본 top_k 결과를 사용합니다."), std::string::npos);
    // No source at all.
    std::vector<se::SearchResult> sourceless = {hit("s", "", 0.5, 0.3)};
    log = captured([&] { se::expand_whole_files(sourceless, empty.fetch()); });
    EXPECT_NE(log.find("매칭된 파일 경로를 찾을 수 없습니다."), std::string::npos);
}

TEST(WholeFileExpansion, LooksFilesUpByTheirStoredPath) {
    // Two files of one base name in two folders, as ingestion stores them: the
    // base name in metadata "source", the path in "full_path" and the row's source column.
    struct Row {
        std::string path, text;
        int chunk_index;
    };
    // The rows alternate between the two files and hold chunk 2 before chunk 1, so neither
    // grouping nor chunk order comes from the store.
    const std::vector<Row> rows = {{"/d/u1/b/plan.txt", "b 2", 2},
                                   {"/d/u1/a/plan.txt", "a 2", 2},
                                   {"/d/u1/b/plan.txt", "b 1", 1},
                                   {"/d/u1/a/plan.txt", "a 1", 1}};
    // Builds the metadata shared by the allocated hits and the fetched rows; only "full_path"
    // tells the two files apart.
    auto ingested = [](const std::string &path, int chunk_index) {
        return Value{{"source", "plan.txt"},
                     {"filename", "plan.txt"},
                     {"full_path", path},
                     {"chunk_index", chunk_index},
                     {"user_id", "u1"}};
    };
    std::vector<std::pair<std::string, std::string>> asked;
    se::FileChunksFetch fetch = [&](const std::string &source, const std::string &owner) {
        asked.emplace_back(source, owner);
        Value out = {{"documents", Value::array()}, {"metadatas", Value::array()}};
        for (const Row &r : rows) {
            // Rows are matched on the full path. A lookup by the base name "plan.txt" would find
            // nothing, and the expansion would fall back to the two allocated hits.
            if (r.path != source || owner != "u1") continue;
            out["documents"].push_back(r.text);
            out["metadatas"].push_back(ingested(r.path, r.chunk_index));
        }
        return out;
    };
    se::CandidateScores scores;
    scores.final_score = 0.4;
    std::vector<se::SearchResult> allocated = {
        se::make_search_result("b 2", ingested("/d/u1/b/plan.txt", 2), scores, {}, {}, Value::object()),
        se::make_search_result("a 1", ingested("/d/u1/a/plan.txt", 1), scores, {}, {}, Value::object())};
    std::vector<se::SearchResult> out;
    std::string log = captured([&] { out = se::expand_whole_files(allocated, fetch); });
    // The second hit has the same "source" value as the first but still gets its own request, so
    // files are told apart by path.
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"/d/u1/b/plan.txt", "u1"},
                                                                       {"/d/u1/a/plan.txt", "u1"}}));
    // Each file whole and in chunk order, never interleaved with its namesake.
    EXPECT_EQ(contents(out), (std::vector<std::string>{"a 1", "a 2", "b 1", "b 2"}));
    // Both counts are 2 because they go by path; counting the base name would give 1.
    EXPECT_NE(log.find("매칭된 파일 2개에서 모든 청크를 검색합니다."), std::string::npos);
    EXPECT_NE(log.find("- 포함된 파일: 2개"), std::string::npos);
}
