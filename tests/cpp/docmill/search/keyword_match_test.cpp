/*
 * Checks how query keywords are paired with content keywords and how the longest shared run of two
 * strings is found. Each pairing case goes through one helper, which compares the number, order,
 * keywords and scores of the returned pairs. The outcome depends on the order of both lists, so
 * reordering a case's keywords can change what it must expect.
 */
#include "plugins/rag/docmill/search/keyword_match.hpp"

#include <gtest/gtest.h>

using docmill::search::find_keyword_matches;
using docmill::search::longest_common_substring;

namespace {

using Views = std::vector<std::string_view>;

struct Expect {
    std::string query, content;
    double score;
};

void expect_matches(const Views &q, const Views &c, const std::vector<Expect> &expected) {
    auto got = find_keyword_matches(q, c);
    // ASSERT_EQ leaves this helper on a size mismatch, which keeps expected[k] in range below; the
    // calling test still runs its next line.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].query, expected[k].query) << k;
        EXPECT_EQ(got[k].content, expected[k].content) << k;
        EXPECT_DOUBLE_EQ(got[k].score, expected[k].score) << k;
    }
}

}  // namespace

TEST(KeywordMatch, WorkedExamples) {
    expect_matches({}, {"a"}, {});
    expect_matches({"데이터"}, {}, {});
    // The score is the shorter length over the longer, times 0.8 when the query lies inside the
    // content and 0.6 the other way round: 3/6*0.8 and 4/6*0.6 both give 0.4.
    expect_matches({"데이터"}, {"데이터베이스"}, {{"데이터", "데이터베이스", 3.0 / 6 * 0.8}});
    expect_matches({"인공지능기술"}, {"인공지능"}, {{"인공지능기술", "인공지능", 4.0 / 6 * 0.6}});
    expect_matches({"서울"}, {"서울시"}, {});  // two characters: equality only
    expect_matches({"서울시청"}, {"서울"}, {});
}

TEST(KeywordMatch, EqualKeywordWinsAndEndsTheScan) {
    expect_matches({"데이터"}, {"데이터베이스", "데이터", "데이터"}, {{"데이터", "데이터", 1.0}});
}

TEST(KeywordMatch, StrictlyBetterPartialReplacesEarlierOne) {
    // 3/6*0.8 = 0.4 first, then 3/4*0.8 = 0.6 replaces it; an equal score later would not.
    expect_matches({"데이터"}, {"데이터베이스", "빅데이터", "데이터센터"}, {{"데이터", "빅데이터", 0.6}});
    expect_matches({"데이터"}, {"빅데이터", "데이터셋"}, {{"데이터", "빅데이터", 0.6}});
}

TEST(KeywordMatch, ContentKeywordPairsOncePerCopy) {
    expect_matches({"서울", "서울"}, {"서울"}, {{"서울", "서울", 1.0}});
    expect_matches({"서울", "서울"}, {"서울", "부산", "서울"}, {{"서울", "서울", 1.0}, {"서울", "서울", 1.0}});
    // Once taken by an exact pair, a content keyword is not offered to the partial case either.
    expect_matches({"데이터", "데이터베"}, {"데이터"}, {{"데이터", "데이터", 1.0}});
}

TEST(KeywordMatch, QueryOrderAndMissingMatches) {
    expect_matches({"부산", "서울", "대구"}, {"대구", "서울"}, {{"서울", "서울", 1.0}, {"대구", "대구", 1.0}});
}

TEST(KeywordMatch, LengthsAreCodePoints) {
    // 3 of 4 code points (not bytes): Hangul is three bytes each in UTF-8.
    expect_matches({"abc"}, {"abcd"}, {{"abc", "abcd", 0.6000000000000001}});
    expect_matches({"가나다"}, {"가나다라"}, {{"가나다", "가나다라", 3.0 / 4 * 0.8}});
}

TEST(LongestCommonSubstring, Examples) {
    EXPECT_EQ(longest_common_substring("abcde", "xbcdy"), "bcd");
    // Both "aba" and "bab" are common and equally long; the one starting earlier in the first
    // argument is expected.
    EXPECT_EQ(longest_common_substring("abab", "baba"), "aba");
    EXPECT_EQ(longest_common_substring("", "abc"), "");
    EXPECT_EQ(longest_common_substring("abc", ""), "");
    EXPECT_EQ(longest_common_substring("abc", "xyz"), "");
    EXPECT_EQ(longest_common_substring("인공지능 기술", "최신 인공지능"), "인공지능");
}
