// The shared text rules: normal form (checked against the full case mapping
// for every code point), query terms, the switch, text forms of decoded values.
#include "plugins/rag/docmill/graph/graph_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/text.hpp"
#include "plugins/rag/docmill/graph/job_input_text.hpp"

namespace gr = docmill::graph;
using common::Value;

namespace {

// The normal form by its definition: full lower-casing, then the filter.
std::string reference_normal(const std::string &s) {
    // Lower-casing has to come before the filter, because some characters outside the kept ranges
    // turn into kept ones: the Kelvin sign U+212A becomes "k". Kept are the digits, a to z and the
    // Hangul syllables U+AC00 to U+D7A3.
    std::string lowered = common::text::lower(s), out;
    size_t pos = 0;
    while (pos < lowered.size()) {
        size_t start = pos;
        // Moves `pos` past the character, so the bytes from `start` to `pos` are exactly its UTF-8
        // form and can be copied unchanged.
        char32_t c = common::text::next_cp(lowered, pos);
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 0xAC00 && c <= 0xD7A3))
            out.append(lowered, start, pos - start);
    }
    return out;
}

}  // namespace

TEST(GraphText, NormalFormMatchesFullLowerCasingForEveryCodePoint) {
    std::string mismatches;
    for (char32_t c = 1; c <= 0x10FFFF; ++c) {
        // Surrogates are not characters and have no valid UTF-8 form.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        // The letters on both sides show whether handling one character damages its neighbours;
        // the capital also has to be lowered.
        std::string s = "A";
        common::text::append_utf8(s, c);
        s += "z";
        if (gr::normalize_search_text(s) != reference_normal(s)) mismatches += " U+" + std::to_string(c);
        // Limits the length of the failure message, not the number of mismatches, when a whole
        // range goes wrong.
        if (mismatches.size() > 200) break;
    }
    EXPECT_EQ(mismatches, "");
}

TEST(GraphText, NormalFormCases) {
    // Null, zero and false give an empty text like "" does, while other values go through their
    // text form first: true is "True" and then "true", 1.5 loses its point, a list loses its
    // brackets and quotes. Single Hangul letters and full-width Latin letters are outside the kept
    // ranges. U+0130 lowers to "i" and a combining dot, and the dot is dropped.
    struct Case {
        Value in;
        std::string out;
    } cases[] = {
        {nullptr, ""},
        {"", ""},
        {0, ""},
        {false, ""},
        {7, "7"},
        {true, "true"},
        {"Hello, 세계! 123", "hello세계123"},
        {"ㄱㅏ é ＡＢ", ""},
        {"\u212A\u0130x", "kix"},
        {1.5, "15"},
        {Value::array({"A b"}), "ab"},
    };
    for (const auto &c : cases) EXPECT_EQ(gr::normalize_search_value(c.in), c.out) << c.in.dump();
}

TEST(GraphText, QueryTerms) {
    // The order of the terms is not part of the rule, so both sides are sorted before comparing.
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(gr::query_terms("AI 기반 데이터 분석 2024년 a b")),
              sorted({"ai", "기반", "데이터", "분석", "2024년"}));
    EXPECT_EQ(gr::query_terms("Market market MARKET"), std::vector<std::string>{"market"});
    EXPECT_TRUE(gr::query_terms("a b c").empty());
    // The minimum of two is counted in characters: this syllable takes three bytes and is still
    // too short.
    EXPECT_TRUE(gr::query_terms("가").empty());
    EXPECT_TRUE(gr::query_terms("?!...").empty());
    // Characters that are not kept separate the terms, so this splits into "x", "ray" and "2", and
    // only "ray" is long enough.
    EXPECT_EQ(gr::query_terms("x-ray é2"), std::vector<std::string>{"ray"});
    // The normal form joins what the terms leave out, so a query of single letters can still match
    // through it.
    EXPECT_EQ(gr::normalize_search_text("a b c"), "abc");
}

TEST(GraphText, SwitchReadsTextCaselessAndOtherValuesByTruth) {
    // Text is compared without regard to case but is not trimmed, so " true" is off.
    struct Case {
        Value v;
        bool on;
    } cases[] = {{"ASYNC", true}, {"Yes", true},  {"on", true}, {"1", true}, {" true", false}, {"off", false},
                 {true, true},    {false, false}, {1, true},    {0, false},  {nullptr, false}};
    for (const auto &c : cases) EXPECT_EQ(gr::graph_switch_on(Value{{"enable_rerirova", c.v}}), c.on) << c.v.dump();
    EXPECT_FALSE(gr::graph_switch_on(Value::object()));
}

TEST(GraphText, TextFormOfDecodedValues) {
    // Follows Python's str(): a whole float keeps its ".0", exponents have at least two digits,
    // and strings inside a list are quoted.
    Value v =
        common::loads("[1, -3, 1.0, 1e2, 1e-5, 1.5e16, 0.5, NaN, Infinity, -Infinity, true, null, \"x\", [\"a\"]]");
    std::vector<std::string> want = {"1",   "-3",  "1.0",  "100.0", "1e-05", "1.5e+16", "0.5",
                                     "nan", "inf", "-inf", "True",  "None",  "x",       "['a']"};
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(gr::text_form(v[i]), want[i]) << i;
    EXPECT_EQ(gr::base_name("a/b/report.pdf"), "report.pdf");
    EXPECT_EQ(gr::base_name("C:\\x\\report.pdf"), "C:\\x\\report.pdf");
    // A trailing slash leaves an empty name, not the name of the folder.
    EXPECT_EQ(gr::base_name("dir/"), "");
}

TEST(JobInputText, Shapes) {
    // In a map the parts come out as chunks, text, markdown, page_documents, whatever the key
    // order, and equal parts are not merged. Members of the wrong type are ignored. Blank chunks
    // are dropped, but a blank string in a top-level list is kept, and a map without "text" there
    // leaves an empty part, hence the leading separator before "y".
    struct Case {
        const char *json;
        std::string out;
    } cases[] = {
        {"null", ""},
        {"\"\"", ""},
        {"{}", ""},
        {"[]", ""},
        {"0", ""},
        {"false", ""},
        {"\"  padded\\n\"", "  padded\n"},
        {"\"   \"", "   "},
        {"12.5", "12.5"},
        {R"({"chunks": [], "text": "", "markdown": null, "page_documents": [""]})", ""},
        {R"({"content": "c", "page_content": "p"})", ""},
        {R"({"chunks": ["t1", {"text": "t2"}, {"text": "", "content": "c3"}, {"other": 1}, "", "   "]})",
         "t1\n\nt2\n\nc3"},
        {R"({"page_documents": [{"page_content": "p"}], "markdown": "same", "text": "same", "chunks": ["c"]})",
         "c\n\nsame\n\nsame\n\np"},
        {R"({"chunks": {"text": "x"}, "page_documents": "x", "text": "t"})", "t"},
        {R"({"page_documents": [{"text": "t", "page_content": "p"}, {"text": "", "page_content": "q"}]})", "t\n\nq"},
        {R"({"text": "a\n", "markdown": "b"})", "a\n\n\nb"},
        {R"(["one", "", {"text": "two"}, "  "])", "one\n\ntwo\n\n  "},
        {R"([{"content": "x"}, "y"])", "\n\ny"},
        {R"({"chunks": [7, true]})", "7\n\nTrue"},
    };
    for (const auto &c : cases) EXPECT_EQ(gr::normalize_rerirova_content(common::loads(c.json)), c.out) << c.json;
}
