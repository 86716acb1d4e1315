#include "plugins/rag/docmill/search/tokenizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

using docmill::search::tokenize;

namespace {

std::set<std::string> token_set(std::string_view text, bool ngrams = false) {
    auto v = tokenize(text, ngrams);
    return {v.begin(), v.end()};
}

struct Case {
    const char *text;
    std::set<std::string> expected;
};

}  // namespace

TEST(Tokenizer, TablesHaveTheirSizes) {
    EXPECT_EQ(docmill::search::particles().size(), 60u);
    EXPECT_EQ(docmill::search::stop_word_count(), 245u);
    EXPECT_EQ(docmill::search::protected_noun_count(), 91u);
}

TEST(Tokenizer, WorkedExamples) {
    const Case cases[] = {
        {"", {}},
        {"   \t\n ", {}},
        {"AI", {"ai"}},  // protected noun beats the two-letter pattern
        {"5G", {"5g"}},
        {"2024", {}},            // digits only
        {"2024년", {"2024년"}},  // no particle at its end
        {"책", {}},              // single syllable
        {"ㅋㅋㅋ", {}},
        {"음음", {}},
        {"좋아요", {}},
        {"할까요", {}},
        {"---", {}},
        {"__", {}},
        {"서울에서", {"서울"}},
        {"곰이", {"곰"}},            // one-syllable remainder kept: protected noun
        {"사람이라도", {"사람이"}},  // "라도" is tried before "이라도"
        {"책으로", {"책으"}},        // "으로" would leave one syllable; "로" is next
        {"서울 서울", {"서울"}},
    };
    for (const auto &c : cases) EXPECT_EQ(token_set(c.text), c.expected) << c.text;
}

TEST(Tokenizer, ParticlesOnNouns) {
    const Case cases[] = {
        {"데이터를 분석으로 정책과 시스템의", {"데이터", "분석", "정책", "시스템"}},
        {"회사에게서 학교로부터 친구한테", {"회사", "학교", "친구"}},
        {"그것은", {}},                   // the stripped word is a stop word
        {"것은", {"것은"}},               // "것" alone would be one syllable: no particle removed
        {"고양이", {"고양이"}},           // protected: never stripped of its "이"
        {"10은 gpt4는", {"10", "gpt4"}},  // the stop patterns do not run on the remainder
    };
    for (const auto &c : cases) EXPECT_EQ(token_set(c.text), c.expected) << c.text;
}

TEST(Tokenizer, NumericAndMixedTokens) {
    const Case cases[] = {
        {"٣٤ １２ 12", {}},           // decimal digits of any script
        {"½½ 五十", {"½½", "五十"}},  // numeric but not decimal: kept
        {"3분기 v2 x86-64 e-mail snake_case", {"3분기", "v2", "x86-64", "e-mail", "snake_case"}},
        {"ÄPFEL Straße", {"äpfel", "straße"}},  // full lower-casing
        {"İstanbul", {"stanbul"}},              // İ lowers to i + U+0307, which is no \w
        {"hello, world! (test) #tag", {"hello", "world", "test", "tag"}},
    };
    for (const auto &c : cases) EXPECT_EQ(token_set(c.text), c.expected) << c.text;
}

TEST(Tokenizer, PhrasesOnlyWhenPresentInText) {
    const Case cases[] = {
        {"테슬라 전기차", {"테슬라", "전기차", "테슬라 전기차", "테슬라전기차"}},
        {"서울에서 맛집", {"서울", "맛집"}},  // "서울 맛집" does not occur
        {"서울 서울", {"서울", "서울 서울", "서울서울"}},
        {"인공지능", {"인공지능"}},  // one word: no phrase
        {"빅데이터 분석 플랫폼",
         {"빅데이터", "분석", "플랫폼", "빅데이터 분석", "빅데이터분석", "분석 플랫폼", "분석플랫폼",
          "빅데이터 분석 플랫폼", "빅데이터분석플랫폼"}},
        {"테슬라전기차 구매", {"테슬라전기차", "구매", "테슬라전기차 구매", "테슬라전기차구매"}},
    };
    for (const auto &c : cases) EXPECT_EQ(token_set(c.text, true), c.expected) << c.text;
}

TEST(Tokenizer, JoinedFormCountsAsPresent) {
    // The pair (클라우드, 보안) stands apart in the text, but its joined form
    // occurs elsewhere, and that is enough to add both forms.
    auto tokens = token_set("클라우드보안 클라우드, 보안", true);
    EXPECT_TRUE(tokens.count("클라우드 보안"));
    EXPECT_TRUE(tokens.count("클라우드보안"));
}

TEST(Tokenizer, FirstInsertionOrder) {
    EXPECT_EQ(tokenize("부산 서울 부산 대구"), (std::vector<std::string>{"부산", "서울", "대구"}));
    EXPECT_EQ(tokenize("테슬라 전기차", true),
              (std::vector<std::string>{"테슬라", "전기차", "테슬라 전기차", "테슬라전기차"}));
}

TEST(Tokenizer, StopPatterns) {
    using docmill::search::matches_stop_pattern;
    for (const char *w : {"123", "ab", "Z", "가", "ㄱㅏ", "-_-", "아아아", "흠흠", "해요", "하죠", "뭐지요"})
        EXPECT_TRUE(matches_stop_pattern(w)) << w;
    for (const char *w : {"abc", "가나", "아어", "12a", "½", "요리사", "-a"})
        EXPECT_FALSE(matches_stop_pattern(w)) << w;
}

TEST(Tokenizer, ViewsSurviveMoves) {
    auto a = docmill::search::tokenize_views("짧은 글 ab cd 서울에서", true);
    auto b = std::move(a);
    std::vector<docmill::search::Tokens> many;
    for (int k = 0; k < 50; ++k) many.push_back(docmill::search::tokenize_views("x1 y2", true));
    EXPECT_EQ(b.strings(), (std::vector<std::string>{"짧은", "서울"}));
    for (const auto &t : many) EXPECT_EQ(t.strings(), (std::vector<std::string>{"x1", "y2", "x1 y2", "x1y2"}));
}

TEST(Tokenizer, SameResultOnManyThreads) {
    const std::string text = "제1장 개요\n\n인공지능 기반 데이터 분석 시스템의 설계와 구현. AI 5G 테슬라 전기차!";
    const auto expected = tokenize(text, true);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int k = 0; k < 500; ++k)
                if (tokenize(text, true) != expected) ++mismatches;
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}
