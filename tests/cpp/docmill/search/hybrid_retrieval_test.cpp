// Scope, filters and the row rules of the substring fallback; the vector
// result count and image switch; stored questions; the candidate merge.
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "plugins/rag/docmill/search/candidate_merge.hpp"
#include "plugins/rag/docmill/search/question_retrieval.hpp"
#include "plugins/rag/docmill/search/substring_fallback.hpp"
#include "plugins/rag/docmill/search/vector_retrieval.hpp"

namespace se = docmill::search;
using common::Value;

namespace {

// Absent filters and an empty filter object are different inputs, hence the optional parameter.
se::HybridRequest request(std::string scope, std::optional<std::string> user, std::optional<Value> filters = {}) {
    se::HybridRequest r;
    r.query = "q";
    r.rag_search_scope = std::move(scope);
    r.user_id = std::move(user);
    r.filters = std::move(filters);
    return r;
}

// Gives the condition text with its placeholders; the bound values have to be checked separately
// through params.
std::string sql_of(const se::SqlConditions &c) { return c.where_clause(); }

}  // namespace

TEST(HybridScope, OwnerSetsAndConditions) {
    struct Case {
        std::string scope;
        std::optional<std::string> user;
        std::string where;  // statement owner condition
        bool nothing;
    };
    // A personal search without a user, or with an empty one, must find nothing rather than drop
    // the owner condition and search everybody's chunks. For "all" the user joins two fixed
    // owners, giving three placeholders, and the user "all" adds none. "project" places no
    // condition on the owner.
    const Case cases[] = {
        {"personal", "u1", "WHERE user_id = %s", false},
        {"personal", std::nullopt, "", true},
        {"personal", "", "", true},
        {"team", "u2", "WHERE user_id = %s", false},
        {"shared", "u1", "WHERE user_id = %s", false},
        {"all", "u7", "WHERE user_id IN (%s,%s,%s)", false},
        {"all", "all", "WHERE user_id IN (%s,%s)", false},
        {"project", "u1", "", false},
    };
    for (const auto &c : cases) {
        se::HybridRequest r = request(c.scope, c.user);
        se::SearchScope s = se::resolve_scope(r);
        EXPECT_EQ(s.personal_without_user, c.nothing) << c.scope;
        // Without a user there is no owner to build a condition from, so the flag is the whole
        // result.
        if (c.nothing) continue;
        EXPECT_EQ(sql_of(se::filter_conditions(s, r)), c.where) << c.scope;
        // Two functions write the owner condition, and both must give the same text, or two search
        // paths would see different chunks.
        EXPECT_EQ(sql_of(se::owner_conditions(s.owners)), c.where) << c.scope;
    }
}

TEST(HybridScope, SourceFilterForms) {
    struct Case {
        std::string source, sql, param;
        bool store_condition;
    };
    // A slash makes the filter a full path compared for equality; a bare word is searched as a
    // substring. A filter with its own percent sign is used as a pattern, and it is the one form
    // not handed on in the store's condition, which has to be made up for by filtering the hits
    // afterwards.
    const Case cases[] = {
        {"reports/2024/plan.pdf", "WHERE source = %s", "reports/2024/plan.pdf", true},
        {"plan", "WHERE source LIKE %s", "%plan%", true},
        {"my_plan", "WHERE source LIKE %s", "%my\\_plan%", true},  // plain text matches literally
        {"2024%", "WHERE source LIKE %s", "2024%", false},         // a pattern stays a pattern
    };
    for (const auto &c : cases) {
        se::HybridRequest r = request("project", std::nullopt, Value{{"source", c.source}});
        se::SearchScope s = se::resolve_scope(r);
        se::SqlConditions cond = se::filter_conditions(s, r);
        EXPECT_EQ(sql_of(cond), c.sql) << c.source;
        EXPECT_EQ(std::get<common::pg::Text>(cond.params.at(0)), c.param) << c.source;
        EXPECT_EQ(s.where_condition->contains("source"), c.store_condition) << c.source;
    }
    // A filter that is not text, or not a list of names, raises an error instead of being dropped,
    // since dropping it would silently widen the search.
    EXPECT_THROW(se::resolve_scope(request("project", std::nullopt, Value{{"source", 5}})), common::TypeError);
    EXPECT_THROW(se::resolve_scope(request("project", std::nullopt, Value{{"filename_in", 5}})), common::TypeError);
}

TEST(HybridScope, FileNamesAndEmptyFilters) {
    // A single text is taken as a list with one name.
    se::SearchScope one = se::resolve_scope(request("project", std::nullopt, Value{{"filename_in", "a.pdf"}}));
    EXPECT_EQ(*one.filename_in_filter, std::vector<std::string>{"a.pdf"});
    // Names are trimmed, and blank or null entries are dropped.
    se::SearchScope padded = se::resolve_scope(
        request("project", std::nullopt, Value{{"filename_in", Value::array({" b.pdf ", "", nullptr})}}));
    EXPECT_EQ(*padded.filename_in_filter, std::vector<std::string>{"b.pdf"});
    // A list of blanks leaves an empty list, not an absent one, and the condition exists but is
    // empty. Code that applies the list has to test for emptiness as well as presence.
    se::SearchScope blanks =
        se::resolve_scope(request("project", std::nullopt, Value{{"filename_in", Value::array({"  "})}}));
    EXPECT_TRUE(blanks.filename_in_filter->empty());
    EXPECT_EQ(*blanks.where_condition, Value::object());
    // Filters without a single key give no condition at all, unlike the blank list above.
    EXPECT_FALSE(se::resolve_scope(request("project", std::nullopt, Value::object())).where_condition);
}

TEST(HybridScope, UnknownScopeSearchesAsPersonalWithAWarning) {
    // Scope names are case-sensitive, so "Shared" and "ALL" are as unknown as "team". Falling back
    // to the user's own chunks keeps a mistyped scope from widening the search.
    for (const char *scope : {"team", "Shared", "ALL", ""}) {
        testing::internal::CaptureStdout();
        se::SearchScope s = se::resolve_scope(request(scope, "u2"));
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(s.owners.owners, std::vector<std::string>{"u2"}) << scope;
        EXPECT_NE(log.find(std::string("WARNING: ⚠️ 알 수 없는 rag_search_scope '") + scope +
                           "': 'personal' 범위로 검색합니다"),
                  std::string::npos)
            << scope;
    }
    // The counterpart: the four known scopes must not log the warning.
    for (const char *scope : {"personal", "shared", "all", "project"}) {
        testing::internal::CaptureStdout();
        se::resolve_scope(request(scope, "u2"));
        EXPECT_EQ(testing::internal::GetCapturedStdout().find("WARNING"), std::string::npos) << scope;
    }
}

TEST(HybridScope, LikePatterns) {
    struct Case {
        std::string pattern, text;
        bool match;
    };
    // The matcher has to agree with the LIKE of the database, because the same filter is applied
    // in both places. For "a%b%b" the first percent sign must give way: on "abxb" it takes nothing
    // and the second takes "x". Parentheses are ordinary characters, a run of percent signs acts
    // as one, and an empty pattern matches the empty text alone.
    const Case cases[] = {
        {"abc%", "abcdef", true},
        {"abc%", "xabc", false},
        {"%abc", "xxabc", true},
        {"%abc", "xxabcyy", false},  // the whole text must match
        {"%abc%", "xxabcyy", true},
        {"a%b", "a..b", true},
        {"a%b", "a..b..", false},
        {"a%b%b", "abxb", true},
        {"a_c%", "abc", true},  // "_" is one character
        {"a_c", "a한c", true},  // one code point, not one byte
        {"a_c", "ac", false},
        {"a\\_c%", "a_cd", true},  // escaped: itself
        {"a\\_c%", "abcd", false},
        {"50\\%%", "50%x", true},
        {"%", "", true},
        {"", "", true},
        {"", "a", false},
        {"%/2024/%", "/x/2024/a.txt", true},
        {"report (1)%", "report (1) x", true},
        {"%%%x", "aaaa", false},
    };
    for (const auto &c : cases) EXPECT_EQ(se::like_matches(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

TEST(HybridScope, StoredPathAndFileName) {
    // Ingestion keeps the base name in "source" and the path in "full_path".
    Value ingested{{"source", "plan.txt"}, {"filename", "plan.txt"}, {"full_path", "/d/u1/plan.txt"}};
    // full_path comes first, because the source of an ingested chunk is just a base name and could
    // not meet a filter that gives a full path.
    EXPECT_EQ(se::stored_path(ingested), "/d/u1/plan.txt");
    EXPECT_EQ(se::stored_file_name(ingested), "plan.txt");
    // The path is normalised by resolving "." and "..", so different spellings of one file compare
    // equal.
    EXPECT_EQ(se::stored_path(Value{{"full_path", "/d/./x/../plan.txt"}}), "/d/plan.txt");
    EXPECT_EQ(se::stored_path(Value{{"source", "/d/plan.txt"}}), "/d/plan.txt");
    EXPECT_EQ(se::stored_path(Value{{"filename", "plan.txt"}}), "plan.txt");
    // A full_path that is not text is passed over, and the source is used. With no usable key the
    // path is empty, not an error.
    EXPECT_EQ(se::stored_path(Value{{"full_path", 5}, {"source", "s"}}), "s");
    EXPECT_EQ(se::stored_path(Value::object()), "");
    // The file name also falls back to the source, but the source is not reduced to its last part.
    EXPECT_EQ(se::stored_file_name(Value{{"source", "/d/plan.txt"}}), "/d/plan.txt");
    // A numeric filename is turned into text, whereas stored_path above skips a numeric full_path.
    EXPECT_EQ(se::stored_file_name(Value{{"filename", 7}}), "7");
}

TEST(HybridScope, SourceFilterHasOneMeaning) {
    struct Case {
        std::string filter, path;
        bool match;
    };
    // "u1/plan.txt" contains a slash, so it is compared with the whole path and fails, although it
    // is the end of it. "plan" has none and matches as a substring. A pattern must cover the whole
    // path, so "plan%" fails on a path that begins with a slash. The underscore in "my_plan" is
    // literal, not a wildcard.
    const Case cases[] = {
        {"/d/u1/plan.txt", "/d/u1/plan.txt", true}, {"/d/u1/plan", "/d/u1/plan.txt", false},
        {"u1/plan.txt", "/d/u1/plan.txt", false},   {"plan", "/d/u1/plan.txt", true},
        {"my_plan", "/d/myXplan.txt", false},       {"%/u1/%", "/d/u1/plan.txt", true},
        {"plan%", "/d/u1/plan.txt", false},         {"%.txt", "/d/u1/plan.txt", true},
    };
    for (const auto &c : cases) EXPECT_EQ(se::source_filter_matches(c.filter, c.path), c.match) << c.filter;
}

TEST(HybridFallback, RowRules) {
    // Builds the request and its scope anew for each check, so no filter carries over from one
    // expectation to the next. The path default suits rows where the path is not the point.
    auto passes = [](const std::string &scope, std::optional<std::string> user, const std::string &owner,
                     std::optional<Value> filters, const Value &meta, const std::string &filename = "",
                     const std::string &path = "/d/plan.txt") {
        se::HybridRequest r = request(scope, std::move(user), std::move(filters));
        se::SearchScope s = se::resolve_scope(r);
        return se::fallback_row_passes(filename, owner, path, meta, s, r);
    };
    Value dated{{"modification_date", "2024-05-01T09:00:00"}, {"source", "/d/plan.txt"}};
    // For the user "all" just the fixed owners are admitted: "support" passes while the ordinary
    // user "u1" does not.
    EXPECT_TRUE(passes("all", "all", "support", std::nullopt, dated));
    EXPECT_FALSE(passes("all", "all", "u1", std::nullopt, dated));
    EXPECT_FALSE(passes("team", "u2", "u1", std::nullopt, dated));
    EXPECT_TRUE(passes("project", std::nullopt, "anyone", std::nullopt, dated));
    // A bare date stands for the start of that day, so 09:00 on 2024-05-01 is already after
    // date_to, but it is inside the range for the same date_from.
    EXPECT_FALSE(passes("project", std::nullopt, "x", Value{{"date_to", "2024-05-01"}}, dated));
    EXPECT_TRUE(passes("project", std::nullopt, "x", Value{{"date_from", "2024-05-01"}}, dated));
    // A row without a date passes a range but cannot pass an exact modification_date.
    EXPECT_TRUE(passes("project", std::nullopt, "x", Value{{"date_to", "2024-01-01"}}, Value::object()));
    EXPECT_FALSE(passes("project", std::nullopt, "x", Value{{"modification_date", "2024-05-01"}}, Value::object()));
    EXPECT_TRUE(passes("project", std::nullopt, "x", Value{{"source", "lan"}}, dated));
    EXPECT_FALSE(passes("project", std::nullopt, "x", Value{{"source", "/d/plan"}}, dated));
    // The list is compared with the row's filename argument; the metadata here holds no filename.
    EXPECT_TRUE(passes("project", std::nullopt, "x", Value{{"filename_in", "f.txt"}}, dated, "f.txt"));
    EXPECT_FALSE(passes("project", std::nullopt, "x", Value{{"filename_in", "f.txt"}}, dated, "g.txt"));
    // The source filter reads the row's stored path, not the base name that
    // ingestion keeps in metadata "source".
    Value ingested{{"source", "plan.txt"}, {"filename", "plan.txt"}, {"full_path", "/d/plan.txt"}};
    EXPECT_TRUE(passes("project", std::nullopt, "x", Value{{"source", "/d/plan.txt"}}, ingested));
    EXPECT_TRUE(passes("project", std::nullopt, "x", Value{{"source", "%/d/%"}}, ingested));
    // This passes because the path argument itself is "d/pla". The metadata names /d/plan.txt,
    // which would fail the equality that a slash calls for.
    EXPECT_TRUE(passes("project", std::nullopt, "x", Value{{"source", "d/pla"}}, ingested, "", "d/pla"));
    EXPECT_TRUE(passes("project", std::nullopt, "x", Value{{"source", "an.t"}}, ingested));
    // The pattern would match the metadata source "plan.txt" but not the stored path, which starts
    // with "/d/", so reading the wrong field would show up here.
    EXPECT_FALSE(passes("project", std::nullopt, "x", Value{{"source", "plan.txt%"}}, ingested));
    EXPECT_FALSE(passes("project", std::nullopt, "x", Value{{"source", "/e/plan.txt"}}, ingested));
}

TEST(HybridFallback, StatementCarriesOwnerAndEscapedPattern) {
    se::OwnerSet owners{false, {"u1", "shared", "support"}};
    se::Statement st = se::fallback_statement("50%_off", owners);
    EXPECT_NE(st.sql.find("text_bigrams(chunk_text) @> text_bigrams(%s)"), std::string::npos);
    EXPECT_NE(st.sql.find("user_id IN (%s,%s,%s)"), std::string::npos);
    // Three of the six parameters are the owners. The escaped LIKE pattern fills the first two
    // places, and both must be the same pattern.
    ASSERT_EQ(st.params.size(), 6u);
    EXPECT_EQ(std::get<common::pg::Text>(st.params[0]), "%50\\%\\_off%");
    EXPECT_EQ(std::get<common::pg::Text>(st.params[1]), std::get<common::pg::Text>(st.params[0]));
}

TEST(HybridVector, ResultCount) {
    struct Case {
        Value top_k, optimization, max_results;
        int64_t n;
    };
    // The count is three times top_k, with 7.9 cut to 7 first, so 21. In optimization mode
    // max_results can lower it: 60 becomes 45. It does not push the count below 30, though, so a
    // limit of 10 gives 30, and 4 * 3 = 12 stays 12 even with a limit of 1.
    const Case cases[] = {
        {3, false, 100, 9}, {5, false, 100, 15}, {"7", false, 100, 21}, {7.9, false, 100, 21},
        {5, true, 100, 15}, {20, true, 10, 30},  {20, true, 45, 45},    {4, true, 1, 12},
    };
    for (const auto &c : cases) {
        se::OptimizationFlags f;
        f.is_optimization_mode = c.optimization;
        f.max_results = c.max_results;
        EXPECT_EQ(se::vector_result_count(Value{{"top_k", c.top_k}}, f), c.n) << c.top_k.dump();
    }
    // This function raises an error for "7.0" instead of falling back; build_search_settings
    // replaces such a value, so settings should go through it first.
    EXPECT_THROW(se::vector_result_count(Value{{"top_k", "7.0"}}, {}), common::ValueError);
}

TEST(HybridVector, ImageSide) {
    struct Case {
        Value settings;
        bool attempted;
    };
    // In "fast" mode generate_image_embeddings decides; in "rich" mode process_text_only does, and
    // the other flag is ignored, as the fourth row shows. Text values are read without regard to
    // case, and no settings at all mean that images are tried.
    const Case cases[] = {
        {Value::object(), true},
        {Value{{"rag_mode", "fast"}, {"generate_image_embeddings", "No"}}, false},
        {Value{{"rag_mode", "fast"}, {"generate_image_embeddings", "TRUE"}}, true},
        {Value{{"rag_mode", "rich"}, {"process_text_only", false}, {"generate_image_embeddings", "no"}}, true},
        {Value{{"rag_mode", "rich"}, {"process_text_only", "True"}, {"generate_image_embeddings", "no"}}, false},
    };
    for (const auto &c : cases) EXPECT_EQ(se::image_side_attempted(c.settings), c.attempted) << c.settings.dump();
}

TEST(HybridVector, HitsOutsideTheFileFiltersGo) {
    auto meta = [](const std::string &name, const std::string &path) {
        return Value{{"source", name}, {"filename", name}, {"full_path", path}};
    };
    // The outer list holds one entry for the single query, and the inner lists are parallel:
    // position i in each of them describes the same hit. The last hit has null metadata, so it has
    // neither name nor path.
    const Value hits{
        {"documents", Value::array({Value::array({"a", "b", "c", "none"})})},
        {"metadatas", Value::array({Value::array({meta("a.txt", "/d/x/a.txt"), meta("b.txt", "/d/y/b.txt"),
                                                  meta("c.txt", "/d/x/c.txt"), nullptr})})},
        {"distances", Value::array({Value::array({0.1, 0.2, 0.3, 0.4})})},
        {"image_distances", Value::array({Value::array({0.5, 0.6, 0.7, 0.8})})},
    };
    struct Case {
        Value filters;
        std::vector<std::string> kept;
        std::vector<double> distances;
    };
    // When a file filter is at work, a hit without metadata is dropped, and with two filters a hit
    // must meet both. A list of blank names counts as no filter, so there even the hit without
    // metadata stays.
    const Case cases[] = {
        {Value{{"filename_in", Value::array({"b.txt"})}}, {"b"}, {0.2}},
        {Value{{"filename_in", "c.txt"}, {"source", "/d/x/c.txt"}}, {"c"}, {0.3}},
        {Value{{"source", "/d/x/a.txt"}}, {"a"}, {0.1}},
        {Value{{"source", "%/x/%"}}, {"a", "c"}, {0.1, 0.3}},
        {Value{{"source", "b.t"}}, {"b"}, {0.2}},
        {Value{{"source", "a.txt"}}, {"a"}, {0.1}},
        // Filters the store applies itself leave the hits as they are.
        {Value{{"date_from", "2024-01-01"}}, {"a", "b", "c", "none"}, {0.1, 0.2, 0.3, 0.4}},
        {Value{{"filename_in", Value::array({" "})}}, {"a", "b", "c", "none"}, {0.1, 0.2, 0.3, 0.4}},
    };
    for (const auto &c : cases) {
        se::HybridRequest r = request("project", std::nullopt, c.filters);
        se::SearchScope s = se::resolve_scope(r);
        // The function edits its argument in place, so every case starts from a fresh copy.
        Value got = hits;
        se::drop_hits_outside_filters(got, s, r);
        EXPECT_EQ(got["documents"][0], Value(c.kept)) << c.filters.dump();
        EXPECT_EQ(got["distances"][0], Value(c.distances)) << c.filters.dump();
        // The metadata and image distances must shrink together with the documents; a list left at
        // its old length would pair a hit with another hit's values.
        EXPECT_EQ(got["metadatas"][0].size(), c.kept.size()) << c.filters.dump();
        EXPECT_EQ(got["image_distances"][0].size(), c.kept.size()) << c.filters.dump();
    }
}

TEST(HybridQuestions, StoredForms) {
    using V = std::vector<Value>;
    // The stored value may be a list, the JSON text of a list, or plain text, which counts as one
    // question. JSON text of an object is also kept as one question, whereas a real object or a
    // number gives no questions at all.
    EXPECT_EQ(*se::stored_questions(Value::array({"a", "b"})), (V{"a", "b"}));
    EXPECT_EQ(*se::stored_questions("[\"a\", 1]"), (V{"a", 1}));
    EXPECT_EQ(*se::stored_questions("plain text"), (V{"plain text"}));
    EXPECT_EQ(*se::stored_questions("{\"a\": 1}"), (V{"{\"a\": 1}"}));
    EXPECT_FALSE(se::stored_questions(42));
    EXPECT_FALSE(se::stored_questions(Value::object()));
}

TEST(HybridQuestions, ThresholdSortAndCut) {
    se::SearchSettings settings;
    // The limit is twice top_k, so at most two matches can come back from the four questions
    // below.
    settings.rag_settings = Value{{"top_k", 1}};
    Value hits = {
        {"documents", Value::array({Value::array({"d1", "d2"})})},
        {"metadatas", Value::array({Value::array({Value{{"extracted_questions", Value::array({"lo", "hi", "edge"})}},
                                                  Value{{"extracted_questions", "mid"}}})})},
        {"distances", Value::array({Value::array({0.1, 0.2})})}};
    // Fixed scores per question stand in for the real similarity. Summing 0.1 and 0.2 at run time
    // yields 0.30000000000000004, just over the strict limit, while the literal 0.3 for "edge"
    // lies on it and is refused.
    auto sim = [](const std::string &, const std::string &q) {
        return q == "hi" ? 0.9 : q == "mid" ? 0.0 + 0.1 + 0.2 : q == "edge" ? 0.3 : 0.1;
    };
    auto m = se::question_retrieval("q", settings, hits, sim);
    ASSERT_EQ(m.size(), 2u);  // top_k x 2
    EXPECT_EQ(m[0].matched_question, "hi");
    EXPECT_EQ(m[1].matched_question, "mid");  // 0.1 + 0.2 is above 0.3 in doubles; 0.3 itself is not
    // Optimization mode switches this retrieval off: the same hits now give no matches.
    settings.optimization.is_optimization_mode = true;
    EXPECT_TRUE(se::question_retrieval("q", settings, hits, sim).empty());
}

TEST(HybridMerge, PrecedenceSortAndGroups) {
    // "both" is also a question match and "question" is also a vector hit, so each overlap tests
    // which source wins.
    std::vector<se::KeywordCandidate> kw = {{"both", Value{{"k", 1}}, 0.5, nullptr},
                                            {"kw only", Value::object(), 0.2, nullptr}};
    std::vector<se::QuestionMatch> q = {{"question", Value::object(), 0.5, "질문?", 0.5},
                                        {"both", Value::object(), 0.9, "다른?", 0.1}};
    Value vr = {
        {"documents", Value::array({Value::array({"vec", "question", "null meta", "tie"})})},
        {"metadatas", Value::array({Value::array({Value::object(), Value::object(), nullptr, Value::object()})})},
        {"distances", Value::array({Value::array({0.05, 0.0, 0.0, 0.5})})}};
    se::QueryKeywords keywords{{"매출", "내용"}, false};
    auto merged = se::merge_candidates(kw, q, vr, keywords, Value{{"top_k", 1}});
    ASSERT_TRUE(merged);
    std::vector<std::string> order;
    for (const auto &c : merged->all_results)
        order.push_back(c.document + ":" + c.metadata["search_method"].get<std::string>());
    // Keyword beats question and question beats vector, even at a worse distance: "both" keeps 0.5
    // although its question match had 0.1, and "question" keeps 0.5 although its vector hit had
    // 0.0. The hit with null metadata is dropped. The three entries at 0.5 stay in the order
    // keyword, question, vector, so the sort has to be stable.
    EXPECT_EQ(order, (std::vector<std::string>{"vec:vector", "kw only:keyword", "both:keyword", "question:question",
                                               "tie:vector"}));
    // The source's own metadata survives, and the merge adds its two marks to it.
    EXPECT_EQ(merged->all_results[2].metadata,
              (Value{{"k", 1}, {"is_keyword_result", true}, {"search_method", "keyword"}}));
    EXPECT_EQ(merged->all_results[3].metadata["matched_question"], "질문?");
    // 내용 is left out of the scoring keywords, although it was among the query's keywords.
    EXPECT_EQ(merged->scoring_keywords, std::vector<std::string>{"매출"});
    // top_k 1: one of each group goes on to scoring.
    ASSERT_EQ(merged->results_to_score.size(), 2u);
    EXPECT_EQ(merged->keyword_to_score, 1u);
    EXPECT_EQ(merged->vector_to_score, 1u);
    // Keyword candidates go first in the list to be scored, even though "vec" is nearer (0.05
    // against 0.2); the two counts above tell where one group ends.
    EXPECT_EQ(merged->results_to_score[0].document, "kw only");
    EXPECT_EQ(merged->results_to_score[1].document, "vec");

    Value empty = {{"documents", Value::array({Value::array()})},
                   {"metadatas", Value::array({Value::array()})},
                   {"distances", Value::array({Value::array()})}};
    // No candidate from the three sources gives an empty optional, not a result with empty lists,
    // so callers must test it before use.
    EXPECT_FALSE(se::merge_candidates({}, {}, empty, keywords, {}));
    EXPECT_THROW(se::merge_candidates({{"x", "not a map", 0.1, nullptr}}, {}, Value::object(), keywords, {}),
                 common::TypeError);
}
