#include "plugins/rag/docmill/search/text_embeddings.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace docmill::search;

namespace {

// A model double: a text's vector is {its length, model mark}; texts holding
// "FAIL" make any call that includes them throw. Calls are recorded.
struct FakeModel {
    float mark = 1;
    std::vector<std::vector<std::string>> calls;
    TextEmbedder embedder(const std::string &identity) {
        TextEmbedder e;
        e.identity = identity;
        e.embed_batch = [this](const std::vector<std::string_view> &texts) {
            calls.emplace_back(texts.begin(), texts.end());
            std::vector<std::vector<float>> out;
            for (std::string_view t : texts) {
                if (t.find("FAIL") != std::string_view::npos)
                    throw std::runtime_error("cannot embed " + std::string(t));
                out.push_back({static_cast<float>(t.size()), mark});
            }
            return out;
        };
        e.on_failure = [this](const std::string &error) { failures.push_back(error); };
        return e;
    }
    std::vector<std::string> failures;
};

std::vector<double> vec(double len, double mark) { return {len, mark}; }

}  // namespace

TEST(EmbedTexts, OnePassForDistinctTextsAndEachFailureAlone) {
    FakeModel m;
    auto out = embed_texts({"query", "aa", "FAIL here", "aa", ""}, m.embedder("m"), nullptr, true);
    // One pass over the distinct texts, which fails; then one call per text.
    ASSERT_EQ(m.calls.size(), 1u + 4u);
    EXPECT_EQ(m.calls[0], (std::vector<std::string>{"query", "aa", "FAIL here", ""}));
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0], vec(5, 1));
    EXPECT_EQ(out[1], vec(2, 1));
    EXPECT_FALSE(out[2]);  // the failing text alone falls back
    EXPECT_EQ(out[3], vec(2, 1));
    EXPECT_EQ(out[4], vec(0, 1));
    EXPECT_EQ(m.failures, std::vector<std::string>{"cannot embed FAIL here"});

    FakeModel ok;
    auto clean = embed_texts({"q", "b", "b"}, ok.embedder("m"), nullptr, true);
    EXPECT_EQ(ok.calls.size(), 1u);
    EXPECT_EQ(clean[2], vec(1, 1));
}

TEST(EmbedTexts, AQueryWithoutEmbeddingLeavesEveryTextWithout) {
    FakeModel m;
    auto out = embed_texts({"FAIL query", "a", "b"}, m.embedder("m"), nullptr, true);
    for (const auto &v : out) EXPECT_FALSE(v);
    // The pass, then the query alone; no other text is asked for.
    ASSERT_EQ(m.calls.size(), 2u);
    EXPECT_EQ(m.calls[1], std::vector<std::string>{"FAIL query"});
}

TEST(EmbedTexts, CacheGivesTheSameVectorsAndIsKeyedByModel) {
    EmbeddingCache cache(1 << 20);
    FakeModel a;
    auto first = embed_texts({"q", "x", "yy"}, a.embedder("model-a"), &cache, true);
    auto again = embed_texts({"q", "yy", "zzz"}, a.embedder("model-a"), &cache, true);
    EXPECT_EQ(a.calls.back(), std::vector<std::string>{"zzz"});  // only the new text reaches the model
    EXPECT_EQ(again[1], first[2]);
    FakeModel uncached;
    EXPECT_EQ(embed_texts({"q", "yy", "zzz"}, uncached.embedder("model-a"), nullptr, true), again);

    // Another model never sees model-a's vectors, for the same texts.
    FakeModel b;
    b.mark = 2;
    auto other = embed_texts({"q", "x"}, b.embedder("model-b"), &cache, true);
    EXPECT_EQ(b.calls.size(), 1u);
    EXPECT_EQ(other[1], vec(1, 2));
    // A failed text is not remembered: it is asked for again next time.
    FakeModel f;
    embed_texts({"q", "FAIL"}, f.embedder("model-a"), &cache, true);
    embed_texts({"q", "FAIL"}, f.embedder("model-a"), &cache, true);
    EXPECT_EQ(f.failures.size(), 2u);
}

TEST(EmbeddingCache, ByteCapHoldsAndLeastRecentlyUsedLeaves) {
    const size_t dim = 1024;
    const std::vector<float> v(dim, 0.5f);
    const size_t one = EmbeddingCache::entry_bytes("model", "text 00000", dim);
    EmbeddingCache cache(100 * one);
    for (int i = 0; i < 10000; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "text %05d", i);
        cache.put("model", text, v);
        ASSERT_LE(cache.bytes(), cache.capacity());
        if (i == 50) {
            ASSERT_TRUE(cache.get("model", "text 00000"));  // used again: kept longer
        }
    }
    EXPECT_EQ(cache.size(), 100u);
    EXPECT_TRUE(cache.get("model", "text 09999"));
    EXPECT_FALSE(cache.get("model", "text 09899"));
    EXPECT_FALSE(cache.get("model", "text 00000"));

    cache.set_capacity(10 * one);
    EXPECT_EQ(cache.size(), 10u);
    EXPECT_TRUE(cache.get("model", "text 09999"));
    cache.set_capacity(0);  // off: holds nothing, keeps nothing
    cache.put("model", "text", v);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_FALSE(cache.get("model", "text"));
}
