#include "plugins/rag/docmill/processor/query_cache.hpp"

#include <gtest/gtest.h>

#include <map>

#include "tests/cpp/docmill/log_capture.hpp"

using docmill::calculate_question_similarity;
using docmill::normalize_query_for_cache;

TEST(QueryCacheKey, WorkedExamples) {
    // The doubled blank in "울 산  방법" is where 가는 stood, and " hello world" keeps the blank after
    // its question mark, so blanks are trimmed and collapsed before characters are removed. A key
    // may end up empty.
    const std::pair<std::string, std::string> table[] = {
        {"  What is  RAG?  ", "what is rag"},
        {"서울에서 부산까지 가는 방법은?", "울 산  방법"},
        {"? hello (world)", " hello world"},
        {"Hello,World", "helloworld"},
        {"이가은는", ""},
        {"a\u3000\x1c\tb", "a b"},       // Python's \s includes the separators U+001C..U+001F
        {"[x]-'y' ！", "[x]-'y' ！"},    // brackets, hyphen, apostrophe and full-width marks stay
        {"İSTANBUL", "i\u0307stanbul"},  // full lower-case mapping
    };
    for (const auto &[in, want] : table) EXPECT_EQ(normalize_query_for_cache(in), want) << in;
}

TEST(QueryCacheKey, LongQueries) {
    std::string hundred(100, 'q');
    EXPECT_EQ(normalize_query_for_cache(hundred), hundred);

    // Twenty words of 6 characters and 19 blanks make 139, over the limit of 100, so the first ten
    // words remain.
    std::string twenty;
    for (int i = 1; i <= 20; ++i)
        twenty += (i > 1 ? " " : "") + std::string(i < 10 ? "word0" : "word") + std::to_string(i);
    ASSERT_EQ(twenty.size(), 139u);
    EXPECT_EQ(normalize_query_for_cache(twenty),
              "word01 word02 word03 word04 word05 word06 word07 word08 word09 word10");

    EXPECT_EQ(normalize_query_for_cache(std::string(150, 'x')), std::string(100, 'x'));

    // With fewer than ten words the word cut changes nothing: 6 * 20 + 5 = 125 still exceeds 100
    // and the key is cut inside a word.
    std::string word(20, 'w'), six;
    for (int i = 0; i < 6; ++i) six += (i ? " " : "") + word;
    ASSERT_EQ(six.size(), 125u);
    std::string key = normalize_query_for_cache(six);
    EXPECT_EQ(key, six.substr(0, 100));
    EXPECT_EQ(key.substr(84), std::string(16, 'w'));  // 16 letters into the fifth word

    // Code points, not bytes: 101 Hangul syllables are over the limit, 100 are not.
    std::string h100;
    for (int i = 0; i < 100; ++i) h100 += "한";
    EXPECT_EQ(normalize_query_for_cache(h100), h100);
    EXPECT_EQ(normalize_query_for_cache(h100 + "한"), h100);
}

TEST(QuestionSimilarity, WorkedExamples) {
    struct Case {
        const char *query, *question;
        double want;
    };
    // "RAG search" shares two of four distinct words: 2/4, plus 0.1 per shared word, plus 0.2. The
    // apple row shares one word of ten.
    const Case table[] = {
        {"a b c", "abc", 0.0},
        {"123 456", "any text here", 0.0},
        {"RAG search", "What is RAG search?", 0.8999999999999999},
        {"COVID-19 vaccine", "covid vaccines", 1.0 / 3.0 + 0.1 + 0.2},
        {"사업계획서 작성 방법", "사업계획서는 어떻게 작성하나요?", 0.2},
        {"alpha beta gamma", "Alpha, beta & gamma!", 1.0},
        {"apple banana cherry grape lemon", "apple mango olive peach plum kiwi", 0.30000000000000004},
        {"", "anything", 0.0},
        {"x_y été", "x y ete", 0.0},  // underscore joins, accented letters end a word run
    };
    for (const auto &c : table) EXPECT_EQ(calculate_question_similarity(c.query, c.question), c.want) << c.query;
    // The search keeps matches strictly above 0.3; this one is kept by rounding.
    EXPECT_GT(calculate_question_similarity("apple banana cherry grape lemon", "apple mango olive peach plum kiwi"),
              0.3);
}

TEST(QuestionSimilarity, BonusCapsAtExactlyPointThree) {
    // Three shared words of five in the union: 3/5 + min(0.30000000000000004, 0.3) + 0.2.
    double want = 3.0 / 5.0 + 0.3 + 0.2;
    EXPECT_EQ(calculate_question_similarity("aa bb cc dd", "aa bb cc ee"), std::min(want, 1.0));
    // The union has 6 + 8 - 3 = 11 words, which keeps the sum below 1.0 and the capped bonus
    // visible.
    EXPECT_EQ(calculate_question_similarity("aa bb cc dd ff gg", "aa bb cc hh ii jj kk ll"), 3.0 / 11.0 + 0.3 + 0.2);
}

TEST(QuestionSimilarity, CleaningStep) {
    EXPECT_EQ(docmill::preprocess_question_text("  Hello, 세계!\t\tok  "), "hello 세계 ok");
    EXPECT_EQ(docmill::preprocess_question_text("a\u0301b"), "a b");  // a combining mark is no word character
}

namespace {

struct MapCache {
    using Key = std::string;
    std::vector<std::string> order;
    size_t size() const { return order.size(); }
    std::vector<std::string> keys() const { return order; }
    // keys() hands out a copy, so erasing here does not disturb a caller walking that list.
    void erase(const std::string &k) { std::erase(order, k); }
};

MapCache filled(int n) {
    MapCache c;
    for (int i = 0; i < n; ++i) c.order.push_back("k" + std::to_string(i));
    return c;
}

}  // namespace

TEST(CacheTrim, OlderHalfGoes) {
    struct Case {
        int entries, limit;
        bool trimmed;
        size_t left;
    };
    // Half is rounded down: 11 entries lose 5 and keep 6. A single entry loses none, yet the trim
    // still reports true. Ten entries at a limit of 10 are not over it.
    const Case table[] = {{11, 10, true, 6}, {30, 10, true, 15}, {1, 0, true, 1}, {10, 10, false, 10}};
    for (const auto &c : table) {
        MapCache cache = filled(c.entries);
        bool t = docmill::trim_cache(cache, [&](size_t n) { return n > static_cast<size_t>(c.limit); });
        EXPECT_EQ(t, c.trimmed) << c.entries;
        EXPECT_EQ(cache.size(), c.left) << c.entries;
        if (c.entries > 1 && c.trimmed) EXPECT_EQ(cache.order.front(), "k" + std::to_string(c.entries / 2));
    }
}
