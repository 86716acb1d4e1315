#include "plugins/rag/docmill/search/text_scores.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace docmill::search;

TEST(StructureScore, Headings) {
    struct Case {
        const char *text;
        double expected;
    };
    const Case cases[] = {
        {"", 0.35},
        {"제1장 개요\n\n첫 문장. 둘째 문장.", 1.0},
        {"서론 제1장 개요", 0.35},  // heading credit only at the very start
        {"1.2 개요", 0.6},          // its one dot is one run of sentence ends
        {"3장 결론", 0.8},          // chapter without "제"
        {"제 ３ 장  결론", 0.8},    // full-width digit, blanks
        {"제2절 방법", 0.7},
        {"12.3.. 제목", 0.85},       // two runs of dots as well
        {"1.2\n\n", 0.7},            // no title after the blanks: no sub-heading
        {"1.2 \n제목", 0.6},         // the title may follow a line feed
        {"1.2\t\n", 0.35},           // only blanks after the number: no title
        {"제1장개요", 0.35},         // no blank after 장
        {"문단\r\n\r\n문단", 0.35},  // CR LF pairs are no paragraph break
        {"한 문장. 두 문장!", 0.6},
        {"물음?! 끝...", 0.6},  // runs, not characters
    };
    for (const auto &c : cases) EXPECT_NEAR(structure_score(c.text), c.expected, 1e-12) << c.text;
}

TEST(ContentScore, Credits) {
    struct Case {
        const char *text;
        double expected;
    };
    const Case cases[] = {
        {"깨끗한 한국어 문장입니다", 1.0},
        {"첫 줄\n둘째 줄", 1.0},  // 1.1 before the limit
        {"첫 줄\nㅋㅋ 둘째 줄", 0.85},
        {"!!!???...", 1.0},  // only the special-character credit lost
        {"!!!???...\n", 0.85},
        // A line feed costs 0.15, so one more lost credit shows below 1.0.
        {"text \xE0\xAE\x85 tamil\n", 0.85},  // U+0B85
        {"\xD5\xA1\n", 0.85},                 // U+0561
        {"\xE0\xA0\x95\n", 0.85},             // U+0815
        {"\xD5\xA2\n", 1.0},                  // U+0562 is outside the classes
        {"", 1.0},                            // nothing that could cost a credit
        {"   ", 1.0},
    };
    for (const auto &c : cases) EXPECT_NEAR(content_score(c.text), c.expected, 1e-12) << c.text;
}

TEST(ContentScore, SpecialShareIsPerCodePoint) {
    // With the line feed's 0.15 gone the special credit decides: 2 of 14 code
    // points (0.1428...) keep it, 3 of 20 (exactly 0.15) lose it.
    EXPECT_DOUBLE_EQ(content_score("가나다라마바사아자차카@@\n"), 1.0);
    EXPECT_DOUBLE_EQ(content_score("가나다라마바사아자차카타파하거너@@@\n"), 0.85);
    // A control character that is no whitespace is also a special character.
    EXPECT_DOUBLE_EQ(content_score("\x01"), 0.85);
}

TEST(LengthScore, Window) {
    EXPECT_DOUBLE_EQ(length_score(150, 1000), 1.0);
    EXPECT_DOUBLE_EQ(length_score(3500, 1000), 1.0);
    EXPECT_DOUBLE_EQ(length_score(75, 1000), 0.5);
    EXPECT_DOUBLE_EQ(length_score(7000, 1000), 0.5);
    EXPECT_DOUBLE_EQ(length_score(0, 1000), 0.0);
    EXPECT_DOUBLE_EQ(length_score(0, 0), 1.0);
    EXPECT_DOUBLE_EQ(length_score(5, 0), 0.0);
    EXPECT_DOUBLE_EQ(length_score(10'000'000, 1000), 3500.0 / 10'000'000);
}

TEST(WordCountSimilarity, Examples) {
    EXPECT_DOUBLE_EQ(word_count_similarity("Hello, world!", "hello world"), 1.0);
    EXPECT_DOUBLE_EQ(word_count_similarity("사과 배", "포도 귤"), 0.0);
    EXPECT_DOUBLE_EQ(word_count_similarity("!!! ...", "!!! ..."), 0.0);
    EXPECT_DOUBLE_EQ(word_count_similarity("a a b", "a b"), 3 / std::sqrt(10.0));
    EXPECT_DOUBLE_EQ(word_count_similarity("같은 글", "같은 글"), 1.0);
    // Deleting [^\w\s] joins what it stood between.
    EXPECT_DOUBLE_EQ(word_count_similarity("e-mail", "email"), 1.0);
}

TEST(EmbeddingSimilarity, Cosine) {
    EXPECT_DOUBLE_EQ(embedding_similarity({1, 0}, {1, 0}), 1.0);
    EXPECT_DOUBLE_EQ(embedding_similarity({1, 0}, {-1, 0}), 0.0);
    EXPECT_DOUBLE_EQ(embedding_similarity({0, 0}, {1, 0}), 0.0);
    EXPECT_NEAR(embedding_similarity({1, 1}, {1, 0}), 1 / std::sqrt(2.0), 1e-15);
    EXPECT_THROW(embedding_similarity({1, 0}, {1}), std::exception);
}
