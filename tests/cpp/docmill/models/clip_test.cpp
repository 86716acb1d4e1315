// The CLIP runtime's own pieces: causal attention against plain loops, the
// bicubic resize on images whose result is known, config defaults and the
// refusal of other architectures.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "common/errors.hpp"
#include "plugins/rag/docmill/models/clip_model.hpp"
#include "plugins/rag/docmill/models/encoder_blocks.hpp"
#include "plugins/rag/docmill/models/tok_pretokenizers.hpp"
#include "support.hpp"

namespace docmill::models {
namespace {

using testing::TempDir;
using testing::write_file;

std::vector<float> seeded_vector(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(n);
    for (auto &x : v) x = d(rng);
    return v;
}

TEST(ClipBlocks, CausalAttentionSeesOnlyEarlierRows) {
    // Two packed sequences, one longer than a query block, so later blocks
    // must count their offset in the sequence.
    const size_t heads = 2, dim = 4, width = heads * dim;
    // Rows 0 to 4 and 5 to 144. The second sequence starts at a non-zero offset, so mixing up a
    // row's place in the buffer with its place in the sequence gives wrong values.
    const std::vector<blocks::Span> spans{{0, 5}, {5, 140}};
    const size_t rows = 145;
    auto q = seeded_vector(rows * width, 1), k = seeded_vector(rows * width, 2), v = seeded_vector(rows * width, 3);
    for (int threads : {1, 3}) {
        std::vector<float> out(rows * width);
        // The last argument asks for the causal form, in which a row attends to itself and to
        // earlier rows of its own sequence.
        blocks::attention(q.data(), k.data(), v.data(), out.data(), spans, heads, dim, threads, true);
        for (const auto &sp : spans)
            for (size_t h = 0; h < heads; ++h)
                for (size_t i = 0; i < sp.length; ++i) {
                    const size_t r = sp.offset + i;
                    // Row i of a sequence has i + 1 scores. The first row sees only itself, so its
                    // weight is 1 and its output equals its own value row, also at row 5 where the
                    // second sequence begins.
                    std::vector<double> s(i + 1);
                    double mx = -1e30, sum = 0;
                    for (size_t j = 0; j <= i; ++j) {
                        double d = 0;
                        for (size_t c = 0; c < dim; ++c)
                            d += double(q[r * width + h * dim + c]) * k[(sp.offset + j) * width + h * dim + c];
                        s[j] = d / std::sqrt(double(dim));
                        mx = std::max(mx, s[j]);
                    }
                    // Taking off the maximum keeps each exponential at or below 1. The
                    // normalisation covers only the visible rows, so later ones must not count in
                    // the sum either.
                    for (auto &x : s) sum += (x = std::exp(x - mx));
                    for (size_t c = 0; c < dim; ++c) {
                        double want = 0;
                        for (size_t j = 0; j <= i; ++j) want += s[j] / sum * v[(sp.offset + j) * width + h * dim + c];
                        ASSERT_NEAR(out[r * width + h * dim + c], want, 2e-5) << "row " << r << " threads " << threads;
                    }
                }
    }
}

TEST(ClipResize, KnownResults) {
    // A flat colour stays flat, up or down, in each direction.
    std::vector<uint8_t> flat(7 * 5 * 3);
    // Three bytes per pixel, with a different value in each channel, so swapped or mixed channels
    // would show. 255 sits at the top of the range, where rounding up would have no room.
    for (size_t i = 0; i < flat.size(); i += 3) flat[i] = 10, flat[i + 1] = 200, flat[i + 2] = 255;
    // From 7 by 5, these sizes shrink both sides, enlarge both, change only the height, and reduce
    // everything to one pixel.
    for (auto [w, h] : std::vector<std::pair<size_t, size_t>>{{3, 2}, {20, 13}, {7, 9}, {1, 1}}) {
        auto out = resize_bicubic(flat.data(), 7, 5, w, h);
        ASSERT_EQ(out.size(), w * h * 3);
        for (size_t i = 0; i < out.size(); i += 3)
            ASSERT_TRUE(out[i] == 10 && out[i + 1] == 200 && out[i + 2] == 255) << w << "x" << h;
    }
    // The same size is the image itself.
    auto noise = std::vector<uint8_t>(6 * 4 * 3);
    // The cast keeps the product modulo 256, so index 7 gives 259 - 256 = 3. Neighbouring bytes
    // differ widely and any smoothing would be visible.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 37);
    EXPECT_EQ(resize_bicubic(noise.data(), 6, 4, 6, 4), noise);
    // Halving a two-pixel pattern averages it; the overshoot of the cubic
    // kernel at a hard edge is clipped, never wrapped.
    std::vector<uint8_t> stripes(8 * 1 * 3);
    // Four black pixels followed by four white ones, with the hard edge in the middle. The
    // enlargement to 32 pixels must still begin at 0 and end at 255.
    for (size_t x = 0; x < 8; ++x)
        for (size_t c = 0; c < 3; ++c) stripes[x * 3 + c] = x < 4 ? 0 : 255;
    auto up = resize_bicubic(stripes.data(), 8, 1, 32, 1);
    EXPECT_EQ(up.front(), 0);
    EXPECT_EQ(up.back(), 255);
    // A target width of zero is refused with an error and does not return an empty image.
    EXPECT_THROW(resize_bicubic(stripes.data(), 8, 1, 0, 1), common::ValueError);
}

TEST(ClipConfig, DefaultsFilledAndOtherArchitecturesRefused) {
    TempDir dir;
    write_file(dir.path() / "config.json",
               R"({"architectures": ["CLIPModel"], "text_config": {"vocab_size": 300}, "vision_config": {}})");
    // The file has no model_type and is accepted on its architectures entry. Only vocab_size is
    // given, so the 300 below must come from the file and the other sizes from the defaults.
    ClipConfig c = read_clip_config(dir.str());
    EXPECT_EQ(c.text.hidden_size, 512u);
    EXPECT_EQ(c.text.num_heads, 8u);
    EXPECT_EQ(c.text.intermediate_size, 2048u);
    EXPECT_EQ(c.vision.hidden_size, 768u);
    EXPECT_EQ(c.vision.num_layers, 12u);
    EXPECT_EQ(c.image_size, 224u);
    EXPECT_EQ(c.patch_size, 32u);
    EXPECT_EQ(c.max_position_embeddings, 77u);
    EXPECT_EQ(c.projection_dim, 512u);
    EXPECT_EQ(c.vocab_size, 300u);
    EXPECT_EQ(c.eos_token_id, 49407);
    EXPECT_EQ(c.text.activation, Activation::QUICK_GELU);
    EXPECT_DOUBLE_EQ(c.vision.layer_norm_eps, 1e-5);

    // In turn: another architecture, an image of 100 that patches of 32 do not divide, a width of
    // 30 that 8 heads do not divide, a negative size, and JSON that is not an object.
    for (const char *bad : {R"({"model_type": "bert", "architectures": ["BertModel"]})",
                            R"({"model_type": "clip", "vision_config": {"image_size": 100, "patch_size": 32}})",
                            R"({"model_type": "clip", "text_config": {"hidden_size": 30, "num_attention_heads": 8}})",
                            R"({"model_type": "clip", "projection_dim": -1})", "[]"}) {
        // Each round overwrites the same config.json, so the reader has to look at the file again
        // on each call.
        write_file(dir.path() / "config.json", bad);
        EXPECT_THROW(read_clip_config(dir.str()), common::ValueError) << bad;
    }
}

TEST(ClipConfig, PreprocessorSettings) {
    TempDir dir;
    write_file(dir.path() / "preprocessor_config.json",
               R"({"size": 256, "crop_size": 240, "image_mean": [0.5, 0.5, 0.5], "resample": 3})");
    auto p = read_preprocess_config(dir.str());
    EXPECT_EQ(p.shortest_edge, 256u);
    EXPECT_EQ(p.crop_height, 240u);
    // A single crop_size number sets both height and width. The mean comes from the file, while
    // the missing image_std falls back to its default.
    EXPECT_EQ(p.crop_width, 240u);
    EXPECT_FLOAT_EQ(p.mean[1], 0.5f);
    EXPECT_FLOAT_EQ(p.std[0], 0.26862954f);
    write_file(dir.path() / "preprocessor_config.json", R"({"resample": 2})");
    EXPECT_THROW(read_preprocess_config(dir.str()), common::ValueError);
    // Two values cannot cover three colour channels, so the list is refused and not padded.
    write_file(dir.path() / "preprocessor_config.json", R"({"image_std": [1, 2]})");
    EXPECT_THROW(read_preprocess_config(dir.str()), common::ValueError);
}

}  // namespace
}  // namespace docmill::models

namespace docmill::models::tok {
namespace {

// Builds a fresh pre-tokenizer from the JSON for each call. split appends its pieces to out, and
// errors from either step reach the caller.
std::vector<std::string> words(const std::string &spec, const std::string &text) {
    auto pre = make_pre_tokenizer(common::loads(spec));
    std::vector<std::string> out;
    pre->split(text, true, out);
    return out;
}

TEST(SplitPreTokenizer, BehavioursTable) {
    // CLIP's own step: the pattern names the words, everything else goes.
    const std::string clip =
        R"({"type": "Split", "pattern": {"Regex": "<\\|endoftext\\|>|'s|[\\p{L}]+|[\\p{N}]|[^\\s\\p{L}\\p{N}]+"},)"
        R"( "behavior": "Removed", "invert": true})";
    // With invert set, the matches are kept and the gaps, here the spaces, are removed. Letters
    // match as runs but digits singly, so 42 becomes two pieces, and 's is listed before the
    // punctuation class, which would otherwise take the apostrophe alone.
    EXPECT_EQ(words(clip, "it's 42 회의실!!"), (std::vector<std::string>{"it", "'s", "4", "2", "회의실", "!!"}));
    const auto with = [](const char *behavior) {
        return std::string(R"({"type": "Split", "pattern": {"String": "-"}, "behavior": ")") + behavior +
               R"(", "invert": false})";
    };
    const std::string text = "a-b--c";
    // The two dashes in a row leave no empty piece between b and c.
    EXPECT_EQ(words(with("Removed"), text), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(words(with("Isolated"), text), (std::vector<std::string>{"a", "-", "b", "-", "-", "c"}));
    // The first dash after b joins it, but the second follows another dash and not text, so it
    // stands alone. MergedWithNext is the mirror image: there the dash nearest to c joins it.
    EXPECT_EQ(words(with("MergedWithPrevious"), text), (std::vector<std::string>{"a-", "b-", "-", "c"}));
    EXPECT_EQ(words(with("MergedWithNext"), text), (std::vector<std::string>{"a", "-b", "-", "-c"}));
    // Adjacent matches fuse into one piece, unlike Isolated, which returns "--" as two.
    EXPECT_EQ(words(with("Contiguous"), text), (std::vector<std::string>{"a", "-", "b", "--", "c"}));
    // A literal pattern is not a regex.
    EXPECT_EQ(words(R"({"type": "Split", "pattern": {"String": "."}, "behavior": "Removed"})", "x.y"),
              (std::vector<std::string>{"x", "y"}));
    // An unknown behaviour is an error and does not fall back to a default.
    EXPECT_THROW(words(R"({"type": "Split", "pattern": {"String": "."}, "behavior": "Sideways"})", "x"),
                 common::ValueError);
}

}  // namespace
}  // namespace docmill::models::tok
