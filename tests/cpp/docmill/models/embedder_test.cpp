// Sentence embedder on the generated test models: order and batching, thread
// counts, many threads sharing one model, and refusal of folders it must not run.
#include <cmath>
#include <thread>

#include "common/errors.hpp"
#include "plugins/rag/docmill/models/runtime.hpp"
#include "plugins/rag/docmill/models/sentence_embedder.hpp"
#include "support.hpp"

namespace docmill::models {
namespace {

using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Korean and English, an empty string and an input of over 2000 characters sit side by side, so
// batches mix very different lengths and padding or reordering mistakes change the vectors.
const std::vector<std::string> TEXTS = {
    "문서를 업로드하면 자동으로 청크로 나눕니다.",
    "Hybrid search combines keyword matching with vector similarity.",
    "",
    "짧은 문장",
    std::string(2000, 'x') + " 아주 긴 입력은 잘립니다",
    "PostgreSQL에 벡터를 저장한다.",
};

// EXPECT_EQ reports a size mismatch without stopping, so the loop also checks both bounds and
// stays within the shorter vector.
float largest_difference(const std::vector<float> &a, const std::vector<float> &b) {
    EXPECT_EQ(a.size(), b.size());
    float m = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

TEST(SentenceEmbedder, BatchKeepsOrderAndEqualsOneByOne) {
    for (std::string repo : {"docmill-test/tiny-xlmr", "docmill-test/tiny-bert"}) {
        auto m = SentenceEmbedder::load(testing::fixture_snapshot(repo), true);
        EXPECT_EQ(m->dimension(), 32u);
        auto batch = m->embed(TEXTS, 4);
        ASSERT_EQ(batch.size(), TEXTS.size());
        for (size_t i = 0; i < TEXTS.size(); ++i) {
            // The text embedded alone is the reference for its place in the batch. A vector
            // returned in the wrong position, or one affected by its neighbours, would differ.
            auto one = m->embed({TEXTS[i]}, 1);
            EXPECT_LT(largest_difference(batch[i], one[0]), 1e-6f) << repo << " text " << i;
            double norm = 0;
            for (float f : one[0]) norm += double(f) * f;
            // The vectors have unit length, and this holds for the empty text as well.
            EXPECT_NEAR(norm, 1.0, 1e-5);
        }
        // Without this check, a model that returned the same vector for each text would pass the
        // comparisons above.
        EXPECT_GT(largest_difference(batch[0], batch[1]), 1e-3f);  // different texts, different vectors
        EXPECT_TRUE(m->embed({}, 2).empty());
    }
}

TEST(SentenceEmbedder, ManyThreadsShareOneModel) {
    auto m = SentenceEmbedder::load(testing::fixture_snapshot("docmill-test/tiny-xlmr"), true);
    // Computed before the threads start, so it does not depend on any concurrent use of the model.
    auto expected = m->embed(TEXTS, 1);
    std::vector<std::thread> threads;
    // One slot per thread, sized up front, so the threads write without a lock. The slots are read
    // only after the joins.
    std::vector<float> worst(8, 0.0f);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                // The second argument cycles through 1, 2 and 3, so thread 5 passes 3, and callers
                // with different settings overlap on the same model.
                auto got = m->embed(TEXTS, 1 + t % 3);
                for (size_t i = 0; i < got.size(); ++i)
                    worst[t] = std::max(worst[t], largest_difference(got[i], expected[i]));
            }
        });
    for (auto &th : threads) th.join();
    for (float w : worst) EXPECT_LT(w, 1e-6f);
}

TEST(SentenceEmbedder, BfloatModelEmbedsLikeItsFloatTwinWithinRounding) {
    auto f32 = SentenceEmbedder::load(testing::fixture_snapshot("docmill-test/tiny-xlmr"), true);
    auto bf16 = SentenceEmbedder::load(testing::fixture_snapshot("docmill-test/tiny-xlmr-bf16"), true);
    auto a = f32->embed(TEXTS, 2), b = bf16->embed(TEXTS, 2);
    for (size_t i = 0; i < a.size(); ++i) {
        float d = largest_difference(a[i], b[i]);
        // The difference must not be zero: identical vectors would mean that the lower precision
        // weights were not really the ones in use.
        EXPECT_GT(d, 0.0f);
        EXPECT_LT(d, 0.05f);
    }
}

// A copy of the test model folder to break in one way or another.
fs::path model_copy(const TempDir &dir) {
    // The damage is done to a copy because other tests load the same fixture. The result lies
    // inside dir, so the caller has to keep dir alive while using the path.
    fs::path dst = dir.path() / "model";
    fs::copy(testing::fixture_snapshot("docmill-test/tiny-bert"), dst, fs::copy_options::recursive);
    return dst;
}

TEST(SentenceEmbedder, RefusesFoldersItMustNotRun) {
    struct Case {
        const char *why;
        std::function<void(const fs::path &)> damage;
    };
    const std::vector<Case> cases = {
        {"pickled weights only",
         [](const fs::path &p) {
             // Removing the safetensors file leaves the .bin as the only weights, and the loader
             // has to refuse it instead of falling back to it.
             fs::remove(p / "model.safetensors");
             write_file(p / "pytorch_model.bin", "PK");
         }},
        {"unknown architecture",
         [](const fs::path &p) { write_file(p / "config.json", R"({"model_type": "custom", "auto_map": {}})"); }},
        {"pipeline step that is code",
         [](const fs::path &p) {
             write_file(p / "modules.json",
                        R"([{"idx":0,"name":"0","path":"","type":"sentence_transformers.models.Transformer"},
                 {"idx":1,"name":"1","path":"1_x","type":"my_package.CustomLayer"}])");
         }},
        {"module path outside the folder",
         [](const fs::path &p) {
             // The path climbs out of the model folder with "..", which must be refused although
             // the module type itself is a known one.
             write_file(
                 p / "modules.json",
                 R"([{"idx":0,"name":"0","path":"../../etc","type":"sentence_transformers.models.Transformer"}])");
         }},
        {"weights of another shape",
         [](const fs::path &p) {
             std::ifstream in(p / "config.json");
             std::stringstream ss;
             ss << in.rdbuf();
             std::string text = ss.str();
             // 17 is the length of the text being replaced. If the fixture's config spaced this
             // entry differently, find would return npos and replace would throw. Afterwards the
             // config says 64 while the stored weights still have width 32.
             text.replace(text.find("\"hidden_size\": 32"), 17, "\"hidden_size\": 64");
             write_file(p / "config.json", text);
         }},
    };
    for (const auto &c : cases) {
        // A new folder for each case, so one kind of damage cannot be the reason that a later case
        // fails to load.
        TempDir dir;
        fs::path p = model_copy(dir);
        c.damage(p);
        EXPECT_THROW(SentenceEmbedder::load(p.string(), true), common::Error) << c.why;
    }
}

TEST(Runtime, ConstructionFromFolderCacheOrNothing) {
    TempDir cache;
    ConstructionParams p{"docmill-test/tiny-bert", "cpu", true, true, cache.str()};
    // This has to run before the copy below: the same parameters fail on an empty cache and
    // succeed once it is filled.
    EXPECT_THROW(construct_model(p), common::NotFoundError);  // not cached, local files only
    fs::copy(testing::fixtures_dir() / "models--docmill-test--tiny-bert",
             cache.path() / "models--docmill-test--tiny-bert", fs::copy_options::recursive);
    EXPECT_EQ(construct_model(p)->dimension(), 32u);  // found through refs/main
    // The model is cached by now, so the error comes from the device and not from a missing
    // folder.
    p.device = "cuda";
    EXPECT_THROW(construct_model(p), common::RuntimeError);
    // Assigning the whole struct also resets the device to cpu, so the cuda refusal cannot hide
    // the result of this lookup.
    p = {"../../etc/passwd", "cpu", false, true, cache.str()};
    EXPECT_THROW(construct_model(p), common::NotFoundError);  // neither a folder nor a hub identifier
}

}  // namespace
}  // namespace docmill::models
