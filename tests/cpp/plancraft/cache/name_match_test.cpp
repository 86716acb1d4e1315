/*
 * Checks the two rules that pick artifact files out of a folder listing: star patterns matched
 * against names, and the next free number for a kind. The star cases fix which characters are
 * special and that many stars on a long name stay cheap. The sequence cases then show which names
 * count and how the highest one is chosen.
 */
#include "services/report/plancraft/cache/name_match.hpp"

#include <gtest/gtest.h>

#include <string>

using plancraft::cache::star_match;

TEST(StarMatch, OnlyStarIsSpecial) {
    struct Case {
        const char *pattern, *name;
        bool match;
    };
    // A star may match nothing, as in "k-.json", but each literal dash needs its own dash in the
    // name, so "a-b-c-k-1.json" falls one short. Question marks and brackets stand for themselves.
    const Case cases[] = {
        {"*-*-*-*-k-*.json", "01-01-a-b-k-5.json", true},
        {"*-*-*-*-k-*.json", "01-01-a-b-k-5.png", false},
        {"*-*-*-*-k-*.json", "a-b-c-d-k-.json", true},
        {"*-*-*-*-k-*.json", "a-b-c-k-1.json", false},
        {"a?b", "a?b", true},
        {"a?b", "axb", false},
        {"[ab]*", "[ab]x", true},
        {"[ab]*", "a", false},
        {"*", "", true},
        {"", "x", false},
        {"**x", "yyx", true},
    };
    for (const auto &c : cases) EXPECT_EQ(star_match(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(StarMatch, LongNamesStayLinear) {
    // The name has no b, so a matcher that tries each split among the stars would not finish in
    // reasonable time on 200000 characters.
    std::string name(200000, 'a');
    EXPECT_FALSE(star_match("*a*a*a*a*b", name));
    EXPECT_TRUE(star_match("*a*a*a*a*", name));
}

#include "services/report/plancraft/cache/artifact_names.hpp"

TEST(NextSequence, SectionAndSubsectionDecideBeforeTheNumber) {
    using plancraft::cache::next_sequence;
    EXPECT_EQ(next_sequence({}, "k"), 1);
    // The name with the highest section and subsection decides: 01-02 holds 3, so the answer is 4
    // although 01-01 holds 5. The extension may differ between the names compared.
    EXPECT_EQ(next_sequence({"01-01-a-b-k-5.json", "01-02-a-b-k-3.png"}, "k"), 4);
    EXPECT_EQ(next_sequence({"01-01-a-b-k-5.txt", "01-01-a-b-other-9.json"}, "k"), 1);
    // Three digits are the most that count: 999 leads to 1000, but a file numbered 1000 is ignored
    // and counting starts at 1 again. Dashes inside a title, as in "R-D", do no harm.
    EXPECT_EQ(next_sequence({"01-01-a-b-k-999.csv"}, "k"), 1000);
    EXPECT_EQ(next_sequence({"01-01-a-b-k-1000.csv"}, "k"), 1);
    EXPECT_EQ(next_sequence({"01-01-R-D-b-k-7.json"}, "k"), 8);
    EXPECT_EQ(next_sequence({"xx-01-a-b-k-7.json", "1-k-2.json"}, "k"), 1);
}
