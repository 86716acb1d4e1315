// Query keywords, thresholds and weights, the settings fold, and the keyword
// test of the pre-search, with the statement conditions that must admit every
// chunk that test can accept.
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "plugins/rag/docmill/search/keyword_presearch.hpp"
#include "plugins/rag/docmill/search/query_keywords.hpp"
#include "plugins/rag/docmill/search/search_settings.hpp"

namespace se = docmill::search;
using common::Value;

TEST(HybridQueryKeywords, DelimitedPhrases) {
    struct Case {
        std::string query;
        bool phrase;
        std::string keyword;
    };
    // Quotes are removed from the keyword while square brackets stay part of it. An apostrophe is
    // a quote as well, so "it's Kim's plan" yields the text between its two apostrophes. An empty
    // pair still makes a phrase search, with an empty keyword, whereas an unclosed delimiter makes
    // none.
    const Case cases[] = {
        {"올해 \"매출 전망\" 정리", true, "매출 전망"},
        {"[A-1] 보고서", true, "[A-1]"},
        {"\"둘\" 그리고 [하나]", true, "둘"},  // leftmost wins
        {"it's Kim's plan", true, "s Kim"},
        {"빈 \"\" 따옴표", true, ""},
        {"닫히지 않은 \"따옴표", false, ""},
        {"닫히지 않은 [괄호", false, ""},
        {"줄바꿈 \"앞\n뒤\" 없음", false, ""},  // a phrase does not span lines
    };
    for (const auto &c : cases) {
        se::QueryKeywords kw = se::query_keywords(c.query);
        EXPECT_EQ(kw.is_phrase_search, c.phrase) << c.query;
        // The keyword column is compared for phrase rows; in the other rows it is just a filler.
        if (c.phrase) EXPECT_EQ(kw.keywords, std::vector<std::string>{c.keyword}) << c.query;
    }
}

TEST(HybridQueryKeywords, TokenizerKeywordsWithoutLoneLetters) {
    se::QueryKeywords kw = se::query_keywords("a 매출 x 보고서");
    EXPECT_FALSE(kw.is_phrase_search);
    // size() counts bytes, so this rules out lone ASCII letters such as "a" and "x"; a single
    // Hangul syllable has three bytes and would pass.
    for (const auto &k : kw.keywords) EXPECT_GT(k.size(), 1u) << k;
    EXPECT_EQ(std::count(kw.keywords.begin(), kw.keywords.end(), "매출"), 1);
}

TEST(HybridScoreSetup, DefaultsFallbacksAndFailures) {
    // Thresholds come as numbers and weights as text, because both forms must be accepted.
    Value defaults = {{"keyword_precision_threshold", 0.1}, {"semantic_relevance_threshold", 0.15},
                      {"content_quality_threshold", 0.3},   {"recency_threshold", 0.0},
                      {"keyword_precision_weight", "0.35"}, {"semantic_relevance_weight", "0.35"},
                      {"content_quality_weight", "0.2"},    {"recency_weight", "0.1"}};
    se::ScoreSetup s = se::score_setup(defaults);
    // Four weight settings are spread over 13 entries. Length takes 0.3 of the content weight, 0.2
    // * 0.3 = 0.06, keyword_quality half of the 0.35, and date the whole recency weight.
    EXPECT_EQ(s.weights.size(), 13u);
    EXPECT_DOUBLE_EQ(s.weights["length"].get<double>(), 0.2 * 0.3);
    EXPECT_DOUBLE_EQ(s.weights["keyword_quality"].get<double>(), 0.175);
    EXPECT_DOUBLE_EQ(s.weights["date"].get<double>(), 0.1);

    // With no settings these fallbacks are stricter than those of gate_thresholds, whose defaults
    // are 0.1, 0.15 and 0.3. The two functions must not be swapped for one another.
    se::ScoreSetup missing = se::score_setup(Value::object());
    EXPECT_EQ(
        missing.thresholds,
        (Value{{"keyword_precision", 0.7}, {"semantic_relevance", 0.6}, {"content_quality", 0.6}, {"recency", 0.0}}));

    // Text that is no number and a value of the wrong kind raise different errors, while a boolean
    // passes as a number, true being 1.0.
    EXPECT_THROW(se::score_setup(Value{{"keyword_precision_threshold", "high"}}), common::ValueError);
    EXPECT_THROW(se::score_setup(Value{{"recency_weight", Value::array()}}), common::TypeError);
    EXPECT_DOUBLE_EQ(se::score_setup(Value{{"recency_threshold", true}}).thresholds["recency"].get<double>(), 1.0);
}

TEST(HybridSettings, FoldOfRagOverrides) {
    struct Case {
        Value in, out;
    };
    // Text of digits with a point becomes a number. A minus sign is no digit, so "-0.2" stays
    // text, and so do the empty text and a lone point. Booleans are left alone.
    const Case cases[] = {
        {"0.2", 0.2}, {"7", 7.0}, {7, 7.0}, {"-0.2", "-0.2"}, {true, true}, {"abc", "abc"}, {"", ""}, {".", "."},
    };
    for (const auto &c : cases) EXPECT_EQ(se::fold_value(c.in), c.out) << c.in.dump();
    EXPECT_THROW(se::fold_value("1.2.3"), common::ValueError);  // digits once the points go, yet no number
}

TEST(HybridSettings, LaterEntryOfTheMapDecides) {
    se::HybridRequest r;
    r.query = "q";
    // top_k and RAG_TOP_K end in the same setting, so the position in the map decides: here the
    // prefixed entry comes last and wins, and in the second map the plain one does. This relies on
    // Value keeping the order of insertion.
    r.temp_settings = Value{{"top_k", 4}, {"RAG_TOP_K", "6"}, {"RAG_SEARCH_MODE", "graph"}};
    se::SearchSettings s = se::build_search_settings(r, Value{{"search_mode", "vector"}});
    EXPECT_EQ(s.rag_settings["top_k"], 6.0);
    EXPECT_EQ(s.modes.search_mode, "vector");  // the fold comes after the mode
    r.temp_settings = Value{{"RAG_TOP_K", "6"}, {"top_k", 4}, {"search_mode", " Hybrid "}};
    s = se::build_search_settings(r, Value::object());
    EXPECT_EQ(s.rag_settings["top_k"], 4);
    // The mode name is trimmed and matched without regard to case before it is translated.
    EXPECT_EQ(s.modes.search_mode, "vector+rerirova");
}

TEST(HybridSettings, TopKThatIsNoCountGivesWayToTheConfiguredOne) {
    struct Case {
        Value temp, configured, expected;
        bool warned;
    };
    // A refused value gives way to the configured one, or to 5 when that is refused too. An
    // accepted value keeps its form, so 7.9 and " 7 " are passed on as they are and turned into a
    // count later. The folded "-3" stays text but still reads as a negative number, so it is
    // refused.
    const Case cases[] = {
        {Value{{"top_k", "많이"}}, 3, 3, true},
        {Value{{"top_k", -2}}, 3, 3, true},
        {Value{{"top_k", "7.0"}}, 3, 3, true},  // int() refuses it
        {Value{{"top_k", Value::array()}}, 3, 3, true},
        {Value{{"top_k", 1e300}}, 3, 3, true},
        {Value{{"RAG_TOP_K", "-3"}}, 3, 3, true},
        {Value{{"RAG_TOP_K", "1.2.3"}}, 3, 3, true},   // the fold finds no number either
        {Value{{"top_k", "x"}}, "also bad", 5, true},  // the stages' own default
        {Value{{"top_k", 7.9}}, 3, 7.9, false},        // int() takes it: 7
        {Value{{"top_k", " 7 "}}, 3, " 7 ", false},
        {Value{{"top_k", 0}}, 3, 0, false},  // asking for nothing is a count
        {Value{{"RAG_TOP_K", "6"}}, 3, 6.0, false},
        {Value::object(), 3, 3, false},
    };
    for (const auto &c : cases) {
        se::HybridRequest r;
        r.query = "q";
        r.temp_settings = c.temp;
        se::SearchSettings s;
        testing::internal::CaptureStdout();
        s = se::build_search_settings(r, Value{{"top_k", c.configured}});
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(s.rag_settings["top_k"], c.expected) << c.temp.dump();
        // The warning has to appear exactly when the value was replaced; a silent replacement
        // fails just as a needless warning does.
        EXPECT_EQ(log.find("WARNING: ⚠️ top_k 설정값 ") != std::string::npos, c.warned) << c.temp.dump() << log;
    }
}

TEST(HybridSettings, MaxResultsThatIsNoCountGivesWayTo100) {
    // An explicit null is refused here like any other value that is no count.
    for (const Value &bad : {Value("많이"), Value(-1), Value(nullptr), Value::array()}) {
        testing::internal::CaptureStdout();
        se::OptimizationFlags f = se::optimization_flags(Value{{"optimization_mode", true}, {"max_results", bad}});
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(f.max_results, 100) << bad.dump();
        EXPECT_NE(log.find("WARNING: ⚠️ max_results 설정값 "), std::string::npos) << bad.dump();
    }
    // Readable text is accepted but not converted, so later code must be ready for "30" as text.
    EXPECT_EQ(se::optimization_flags(Value{{"optimization_mode", true}, {"max_results", "30"}}).max_results, "30");
}

TEST(HybridPresearch, KeywordRatio) {
    se::QueryKeywords kw{{"마케팅", "전략", "예산"}, false};
    // All three keywords occur somewhere inside the text, yet one of three counts: 1 - 1/3. Plain
    // containment is therefore not what decides for ordinary keywords.
    auto c = se::process_keyword_match("마케팅전략 예산안 정리", Value::object(), kw, std::nullopt);
    ASSERT_TRUE(c);
    EXPECT_DOUBLE_EQ(c->distance, 1.0 - 1.0 / 3.0);

    // One hit among eleven keywords is a ratio of about 0.09, too low to be accepted, while the
    // 1/3 above was enough.
    se::QueryKeywords eleven{{"가나", "다라", "마바", "사아", "자차", "카타", "파하", "하나", "두울", "세엣", "매출"},
                             false};
    EXPECT_FALSE(se::process_keyword_match("매출 보고", Value::object(), eleven, std::nullopt));

    // A phrase is all or nothing: distance 0 when the text holds it literally, with brackets and
    // case, and no candidate otherwise.
    se::QueryKeywords phrase{{"[A-1]"}, true};
    EXPECT_DOUBLE_EQ(se::process_keyword_match("본문 [A-1] 끝", Value::object(), phrase, std::nullopt)->distance, 0.0);
    EXPECT_FALSE(se::process_keyword_match("본문 A-1 끝", Value::object(), phrase, std::nullopt));
    EXPECT_FALSE(se::process_keyword_match("본문 [a-1] 끝", Value::object(), phrase, std::nullopt));
    EXPECT_TRUE(se::process_keyword_match("아무 글", Value(nullptr), se::QueryKeywords{{""}, true}, std::nullopt));
}

TEST(HybridPresearch, FileNameList) {
    // The names are compared whole, so a source path does not match by its last part. The source
    // stands in when the filename is missing or empty, and a chunk without metadata cannot satisfy
    // a list.
    se::QueryKeywords kw{{"매출"}, false};
    std::optional<std::vector<std::string>> names = std::vector<std::string>{"a.pdf"};
    EXPECT_TRUE(se::process_keyword_match("매출", Value{{"filename", "a.pdf"}}, kw, names));
    EXPECT_FALSE(se::process_keyword_match("매출", Value{{"source", "/d/a.pdf"}}, kw, names));
    EXPECT_TRUE(se::process_keyword_match("매출", Value{{"filename", ""}, {"source", "a.pdf"}}, kw, names));
    EXPECT_FALSE(se::process_keyword_match("매출", Value(nullptr), kw, names));
}

TEST(HybridPresearch, ConditionAdmitsWhatTheTestAccepts) {
    // Returns the last third of the parameters. Three keywords, for example, give 9 parameters,
    // and the needles start at index 9 / 3 * 2 = 6.
    auto needles = [](const se::QueryKeywords &kw) {
        se::SqlConditions c = se::keyword_condition(kw);
        std::vector<std::string> out;
        // The LIKE patterns come first, twice (for the chunk's start and for
        // the whole chunk), then the needles of the bigram test.
        for (size_t i = c.params.size() / 3 * 2; i < c.params.size(); ++i)
            out.push_back(std::get<common::pg::Text>(c.params[i]));
        return out;
    };
    using V = std::vector<std::string>;
    // Keywords of up to three characters stay whole. Longer ones are cut into windows of three, so
    // 마케팅전략 with five characters gives 5 - 3 + 1 = 3 needles.
    EXPECT_EQ(needles({{"매출", "5", "마케팅"}, false}), (V{"매출", "5", "마케팅"}));
    EXPECT_EQ(needles({{"마케팅전략"}, false}), (V{"마케팅", "케팅전", "팅전략"}));
    EXPECT_EQ(needles({{"abcd", "bcde"}, false}), (V{"abc", "bcd", "cde"}));  // windows once
    // A phrase is not cut into windows, since the keyword test looks for it as one piece.
    EXPECT_EQ(needles({{"매출 전망"}, true}), (V{"매출 전망"}));
    EXPECT_TRUE(se::keyword_condition({{""}, true}).sql.empty());  // every chunk holds the empty phrase
    EXPECT_TRUE(se::keyword_condition({{}, false}).sql.empty());

    // Percent sign, underscore and backslash are LIKE syntax, so each gets a backslash in front to
    // match itself. The outer percent signs are the real wildcards.
    se::SqlConditions c = se::keyword_condition({{"50%_o\\"}, true});
    ASSERT_EQ(c.params.size(), 3u);
    EXPECT_EQ(std::get<common::pg::Text>(c.params[0]), "%50\\%\\_o\\\\%");
    EXPECT_EQ(std::get<common::pg::Text>(c.params[1]), std::get<common::pg::Text>(c.params[0]));
}
