/*
 * Runs CLIP on text and images: the processor turns them into token ids and normalised colour
 * planes, and the model turns those into vectors of one joint space. Both loaders parse the same
 * config.json, so the token limit respects the text position table. Text and image paths build
 * their own embeddings, share run_tower for the transformer layers, then take one row per
 * sequence, normalise it and project it. The weights passed to the shared linear routine are
 * transposed once at load. Scratch buffers are local to each call, and the feature methods leave
 * the loaded weights unchanged.
 */
#include "plugins/rag/docmill/models/clip_model.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "plugins/rag/docmill/models/parallel.hpp"

namespace docmill::models {
namespace {

// Reads a positive size; exported config files leave out values equal to the
// architecture's defaults, so a missing key takes `fallback`.
size_t size_of(const common::Value &cfg, const char *key, size_t fallback, size_t cap) {
    // An explicit null counts as a missing key.
    if (!cfg.contains(key) || cfg[key].is_null()) return fallback;
    // The signed test comes before the unsigned read, so a negative number is rejected before it
    // could turn into a huge one. The cap is inclusive: with 65536, that value passes and 65537
    // throws.
    if (!cfg[key].is_number_integer() || cfg[key].get<int64_t>() <= 0 || cfg[key].get<uint64_t>() > cap)
        throw common::ValueError(std::string("config.json has an invalid ") + key);
    return cfg[key].get<size_t>();
}

// An unknown name throws instead of taking a default, since a wrong activation would still produce
// vectors, only different ones. The two tanh names stand for the same approximation.
Activation activation_named(const std::string &name) {
    if (name == "quick_gelu") return Activation::QUICK_GELU;
    if (name == "gelu") return Activation::GELU;
    if (name == "gelu_new" || name == "gelu_pytorch_tanh") return Activation::GELU_TANH;
    if (name == "relu") return Activation::RELU;
    throw common::ValueError("activation '" + name + "' is not supported");
}

// The four numbers are only fallbacks for absent keys. They differ between the text and the vision
// tower, which is why the caller passes them in.
ClipTowerConfig tower_config(const common::Value &c, size_t hidden, size_t inter, size_t layers, size_t heads) {
    ClipTowerConfig t;
    t.hidden_size = size_of(c, "hidden_size", hidden, 65536);
    t.intermediate_size = size_of(c, "intermediate_size", inter, 262144);
    t.num_layers = size_of(c, "num_hidden_layers", layers, 1024);
    t.num_heads = size_of(c, "num_attention_heads", heads, 1024);
    // run_tower divides the width evenly among the heads, for example 512 / 8 = 64 or 768 / 12 =
    // 64; a remainder would leave columns that belong to no head.
    if (t.hidden_size % t.num_heads != 0)
        throw common::ValueError("hidden_size is not a multiple of num_attention_heads");
    // Unlike the sizes, an epsilon or activation of the wrong JSON type is ignored and the
    // struct's default stays.
    if (c.contains("layer_norm_eps") && c["layer_norm_eps"].is_number())
        t.layer_norm_eps = c["layer_norm_eps"].get<double>();
    if (c.contains("hidden_act") && c["hidden_act"].is_string())
        t.activation = activation_named(c["hidden_act"].get<std::string>());
    return t;
}

// Either sign is enough: a configuration without model_type still passes if its architectures list
// names CLIPModel.
bool is_clip(const common::Value &cfg) {
    if (cfg.value("model_type", std::string()) == "clip") return true;
    if (cfg.contains("architectures") && cfg["architectures"].is_array())
        for (const auto &a : cfg["architectures"])
            if (a.is_string() && a.get<std::string>() == "CLIPModel") return true;
    return false;
}

// The file holds the matrix as [out, in], while blocks::linear is given it as [in, out]. The
// transposed copy owns its memory, and the release waits until that copy is made because the copy
// reads from w.
Tensor clip_linear_weight(const SafetensorsFile &weights, const std::string &name, int64_t out, int64_t in) {
    Tensor w = weights.load(name, {out, in});
    Tensor t = Tensor::owned(
        {in, out}, blocks::transposed(w.data(), static_cast<size_t>(out), static_cast<size_t>(in), available_cores()));
    weights.release(name);
    return t;
}

// Splits the addition into chunks of 16384 floats, rounding the chunk count up: 40000 values make
// three chunks, the last one covering 32768 to 39999. The chunks do not overlap, so the tasks need
// no locking.
void add_rows(float *x, const float *delta, size_t n, int threads) {
    const size_t chunk = 1 << 14;
    parallel_for((n + chunk - 1) / chunk, threads, [&](size_t t) {
        const size_t end = std::min(n, (t + 1) * chunk);
        for (size_t i = t * chunk; i < end; ++i) x[i] += delta[i];
    });
}

// out[p] = Σ_h row[h] · proj[p, h]: the bias-free projection into the joint space.
std::vector<float> project(const float *row, const Tensor &proj, size_t dim, size_t hidden) {
    // This matrix keeps the file's [out, in] layout, unlike the tower weights, hence the index p *
    // hidden + h. The sum runs in double to limit rounding error over a long row. The result is
    // not scaled to unit length.
    std::vector<float> out(dim);
    const float *w = proj.data();
    for (size_t p = 0; p < dim; ++p) {
        double s = 0.0;
        for (size_t h = 0; h < hidden; ++h) s += static_cast<double>(row[h]) * w[p * hidden + h];
        out[p] = static_cast<float>(s);
    }
    return out;
}

// --- bicubic resampling, as the 8-bit image libraries compute it ---------------

constexpr int PRECISION_BITS = 32 - 8 - 2;

// The cubic convolution kernel with a = -0.5. It is 1 at distance 0 and 0 at distances 1 and 2, so
// sampling exactly on a pixel returns that pixel. Halfway between pixels the four weights are
// -0.0625, 0.5625, 0.5625 and -0.0625, which add up to 1.
double bicubic(double x) {
    constexpr double a = -0.5;
    if (x < 0.0) x = -x;
    if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1;
    if (x < 2.0) return (((x - 5) * x + 8) * x - 4) * a;
    return 0.0;
}

// One row of weights per output pixel. Each row has room for ksize entries, but only the first
// `count` of them, as given in bounds, are in use; the rest stay zero. A weight of 1.0 is stored
// as 1 << 22 = 4194304.
struct Coefficients {
    size_t ksize = 0;
    std::vector<int> bounds;  // (first, count) per output pixel
    std::vector<int32_t> k;   // fixed-point weights, ksize per output pixel
};

// Works out, for one axis, which input pixels feed each output pixel and with what weight. Going
// from 4 pixels to 2 gives scale 2, support 4 and ksize 9; output pixel 0 has its centre at 1.0,
// and its window is clamped to inputs 0 to 3, so its bounds are (0, 4).
Coefficients coefficients(size_t in_size, size_t out_size) {
    Coefficients c;
    const double scale = static_cast<double>(in_size) / static_cast<double>(out_size);
    // When shrinking, the kernel is stretched by the scale so that the skipped pixels still
    // contribute and fine detail does not alias. When enlarging it keeps its natural reach of 2.
    const double filterscale = std::max(scale, 1.0);
    const double support = 2.0 * filterscale;
    c.ksize = static_cast<size_t>(std::ceil(support)) * 2 + 1;
    c.bounds.resize(out_size * 2);
    c.k.assign(out_size * c.ksize, 0);
    std::vector<double> w(c.ksize);
    for (size_t xx = 0; xx < out_size; ++xx) {
        const double center = (static_cast<double>(xx) + 0.5) * scale;
        const double ss = 1.0 / filterscale;
        int xmin = static_cast<int>(center - support + 0.5);
        if (xmin < 0) xmin = 0;
        int xmax = static_cast<int>(center + support + 0.5);
        if (xmax > static_cast<int>(in_size)) xmax = static_cast<int>(in_size);
        // From here on xmax is a count and no longer an end position.
        xmax -= xmin;
        double ww = 0.0;
        for (int x = 0; x < xmax; ++x) {
            w[static_cast<size_t>(x)] = bicubic((x + xmin - center + 0.5) * ss);
            ww += w[static_cast<size_t>(x)];
        }
        // Dividing by the sum brings the weights back to a total of 1, also where the window was
        // cut at the border; without it a flat colour would change near the edges.
        for (int x = 0; x < xmax; ++x) {
            double v = ww != 0.0 ? w[static_cast<size_t>(x)] / ww : w[static_cast<size_t>(x)];
            // The cast truncates toward zero, so half a unit is added away from zero first, which
            // rounds negative weights to the nearest value as well.
            c.k[xx * c.ksize + static_cast<size_t>(x)] =
                static_cast<int32_t>(v < 0 ? -0.5 + v * (1 << PRECISION_BITS) : 0.5 + v * (1 << PRECISION_BITS));
        }
        c.bounds[xx * 2] = xmin;
        c.bounds[xx * 2 + 1] = xmax;
    }
    return c;
}

// The kernel has negative lobes, so a sum can fall below 0 or above 255 near sharp edges. The
// first test compares with 256 in fixed point, and the shift drops the 22 fraction bits; the
// callers have already added the rounding half.
uint8_t clip8(int64_t v) {
    if (v >= (int64_t{1} << PRECISION_BITS << 8)) return 255;
    if (v <= 0) return 0;
    return static_cast<uint8_t>(v >> PRECISION_BITS);
}

// Changes the width only, on interleaved RGB bytes. Since each row uses the same windows, the
// coefficients are computed once for the whole image.
std::vector<uint8_t> resample_horizontal(const uint8_t *in, size_t w, size_t h, size_t out_w) {
    const Coefficients c = coefficients(w, out_w);
    std::vector<uint8_t> out(out_w * h * 3);
    for (size_t y = 0; y < h; ++y)
        for (size_t xx = 0; xx < out_w; ++xx) {
            const int xmin = c.bounds[xx * 2], n = c.bounds[xx * 2 + 1];
            const int32_t *k = &c.k[xx * c.ksize];
            for (size_t ch = 0; ch < 3; ++ch) {
                // Starting at half a unit makes the truncating shift in clip8 round to nearest: a
                // sum worth 99.6 becomes 100.1 and comes out as 100.
                int64_t ss = int64_t{1} << (PRECISION_BITS - 1);
                for (int x = 0; x < n; ++x) ss += int64_t{in[(y * w + static_cast<size_t>(x + xmin)) * 3 + ch]} * k[x];
                out[(y * out_w + xx) * 3 + ch] = clip8(ss);
            }
        }
    return out;
}

// The same computation along the columns: the window now steps over whole rows, so the source
// index moves by w pixels for each weight.
std::vector<uint8_t> resample_vertical(const uint8_t *in, size_t w, size_t h, size_t out_h) {
    const Coefficients c = coefficients(h, out_h);
    std::vector<uint8_t> out(w * out_h * 3);
    for (size_t yy = 0; yy < out_h; ++yy) {
        const int ymin = c.bounds[yy * 2], n = c.bounds[yy * 2 + 1];
        const int32_t *k = &c.k[yy * c.ksize];
        for (size_t x = 0; x < w; ++x)
            for (size_t ch = 0; ch < 3; ++ch) {
                int64_t ss = int64_t{1} << (PRECISION_BITS - 1);
                for (int y = 0; y < n; ++y) ss += int64_t{in[(static_cast<size_t>(y + ymin) * w + x) * 3 + ch]} * k[y];
                out[(yy * w + x) * 3 + ch] = clip8(ss);
            }
    }
    return out;
}

// Accepts a bare number or an object holding one, so both 224 and {"height": 224} give 224. Zero,
// negative numbers and values from 65536 up take the fallback instead of raising an error.
size_t crop_or_size(const common::Value &v, const char *key, size_t fallback) {
    if (v.is_number_integer() && v.get<int64_t>() > 0 && v.get<int64_t>() < 65536) return v.get<size_t>();
    if (v.is_object() && v.contains(key)) return crop_or_size(v[key], key, fallback);
    return fallback;
}

}  // namespace

// Expects width * height * 3 interleaved bytes. An axis whose size does not change is skipped, so
// equal sizes return a plain copy. The width goes first, and the second pass therefore reads rows
// of out_width. Each pass rounds to 8 bits, so swapping them could change the low bits of the
// result.
std::vector<uint8_t> resize_bicubic(const uint8_t *rgb, size_t width, size_t height, size_t out_width,
                                    size_t out_height) {
    if (out_width == 0 || out_height == 0) throw common::ValueError("resize to an empty image");
    std::vector<uint8_t> cur(rgb, rgb + width * height * 3);
    if (out_width != width) cur = resample_horizontal(cur.data(), width, height, out_width);
    if (out_height != height) cur = resample_vertical(cur.data(), out_width, height, out_height);
    return cur;
}

ClipConfig read_clip_config(const std::string &folder) {
    common::Value cfg = read_json_file(common::paths::join(folder, "config.json"));
    if (!cfg.is_object()) throw common::ValueError("config.json is not an object");
    if (!is_clip(cfg))
        throw common::ValueError("model type '" + cfg.value("model_type", std::string()) +
                                 "' is not a CLIP model (this runtime loads CLIPModel checkpoints)");
    // A named object, because t and v may be bound to it and are read until the function returns.
    // A missing or malformed section then behaves like an empty one and takes the defaults below.
    const common::Value empty = common::Value::object();
    const common::Value &t = cfg.contains("text_config") && cfg["text_config"].is_object() ? cfg["text_config"] : empty;
    const common::Value &v =
        cfg.contains("vision_config") && cfg["vision_config"].is_object() ? cfg["vision_config"] : empty;
    ClipConfig c;
    c.raw = cfg;
    c.text = tower_config(t, 512, 2048, 12, 8);
    c.vision = tower_config(v, 768, 3072, 12, 12);
    c.vocab_size = size_of(t, "vocab_size", 49408, 10'000'000);
    c.max_position_embeddings = size_of(t, "max_position_embeddings", 77, 1'000'000);
    // The value 2 is kept as read; text_features treats it as the mark of an older export.
    c.eos_token_id =
        t.contains("eos_token_id") && t["eos_token_id"].is_number_integer() ? t["eos_token_id"].get<int64_t>() : 49407;
    c.image_size = size_of(v, "image_size", 224, 65536);
    c.patch_size = size_of(v, "patch_size", 32, 65536);
    c.num_channels = size_of(v, "num_channels", 3, 3);
    // size_of has already refused anything above 3, so this catches 1 and 2. The patch code works
    // on exactly three colour planes.
    if (c.num_channels != 3) throw common::ValueError("vision_config.num_channels must be 3");
    // The image is cut into whole patches, 224 / 32 = 7 per side by default; a remainder would
    // leave pixels that no patch covers.
    if (c.image_size % c.patch_size != 0) throw common::ValueError("image_size is not a multiple of patch_size");
    c.projection_dim = size_of(cfg, "projection_dim", 512, 65536);
    return c;
}

ImagePreprocessConfig read_preprocess_config(const std::string &folder) {
    const std::string path = common::paths::join(folder, "preprocessor_config.json");
    ImagePreprocessConfig p;
    if (!common::paths::isfile(path)) throw common::NotFoundError("preprocessor_config.json not found in " + folder);
    common::Value c = read_json_file(path);
    if (!c.is_object()) throw common::ValueError("preprocessor_config.json is not an object");
    // A flag that is absent or not a boolean takes the default, so a step is skipped only on an
    // explicit false.
    auto flag = [&](const char *k, bool d) { return c.contains(k) && c[k].is_boolean() ? c[k].get<bool>() : d; };
    p.do_resize = flag("do_resize", true);
    p.do_center_crop = flag("do_center_crop", true);
    p.do_rescale = flag("do_rescale", true);
    p.do_normalize = flag("do_normalize", true);
    // Filter code 3 is bicubic, the only filter implemented here. A missing key is taken to mean
    // the same.
    if (c.contains("resample") && c["resample"].is_number_integer() && c["resample"].get<int>() != 3)
        throw common::ValueError("preprocessor_config.json asks for a resampling filter other than bicubic");
    // Height and width together ask for an exact size. An unusable value among them becomes 0,
    // which preprocess reads as a request to scale by the shortest edge instead.
    if (c.contains("size")) {
        const common::Value &s = c["size"];
        if (s.is_object() && s.contains("height") && s.contains("width")) {
            p.resize_height = crop_or_size(s["height"], "height", 0);
            p.resize_width = crop_or_size(s["width"], "width", 0);
        } else {
            p.shortest_edge = crop_or_size(s, "shortest_edge", 224);
        }
    }
    if (c.contains("crop_size")) {
        p.crop_height = crop_or_size(c["crop_size"], "height", 224);
        p.crop_width = crop_or_size(c["crop_size"], "width", 224);
    }
    if (c.contains("rescale_factor") && c["rescale_factor"].is_number())
        p.rescale_factor = c["rescale_factor"].get<double>();
    // dst points into p's own arrays, so copying the pair in the loop still fills p. An absent key
    // keeps the struct's values, while an array of another length than three is an error.
    for (auto [key, dst] : {std::pair{"image_mean", p.mean}, std::pair{"image_std", p.std}}) {
        if (!c.contains(key)) continue;
        const common::Value &a = c[key];
        if (!a.is_array() || a.size() != 3)
            throw common::ValueError(std::string("preprocessor_config.json: bad ") + key);
        for (size_t i = 0; i < 3; ++i) dst[i] = a[i].get<float>();
    }
    return p;
}

// --- processor ---------------------------------------------------------------------

std::shared_ptr<const ClipProcessor> ClipProcessor::load(const std::string &folder) {
    if (!common::paths::isdir(folder)) throw common::NotFoundError("model folder not found: " + folder);
    auto p = std::shared_ptr<ClipProcessor>(new ClipProcessor());
    p->folder_ = folder;
    const ClipConfig cfg = read_clip_config(folder);
    p->tokenizer_ = Tokenizer::load(folder);
    p->image_ = read_preprocess_config(folder);
    // The tokenizer's own limit, never beyond the positions the text tower has.
    p->max_length_ =
        std::min(p->tokenizer_->model_max_length().value_or(cfg.max_position_embeddings), cfg.max_position_embeddings);
    // At least one ordinary token has to fit beside the special ones: a limit of 77 with two
    // special tokens leaves 75, whereas a limit of 2 would leave none and is refused.
    if (p->max_length_ <= p->tokenizer_->special_tokens_count())
        throw common::ValueError("maximum sequence length is too small");
    return p;
}

std::vector<int32_t> ClipProcessor::tokenize(const std::string &text) const {
    return tokenizer_->encode(text, max_length_);
}

// Resizes, crops, rescales and normalises, in that order. The input is interleaved bytes; the
// output is three float planes, one after another, the layout image_features expects. The resize
// works on bytes, so it has to come before the conversion to float.
std::vector<float> ClipProcessor::preprocess(const common::image::RgbImage &image) const {
    size_t w = image.width, h = image.height;
    std::vector<uint8_t> px = image.pixels;
    if (image_.do_resize) {
        size_t nw = image_.resize_width, nh = image_.resize_height;
        if (nw == 0 || nh == 0) {
            const size_t s = image_.shortest_edge;
            const size_t shorter = std::min(w, h), longer = std::max(w, h);
            // Scales the longer side in proportion and drops the fraction. For 640x480 with a
            // shortest edge of 224 it is 224 * 640 / 480 = 298.67, so the image becomes 298x224.
            const auto other = static_cast<size_t>(static_cast<double>(s * longer) / static_cast<double>(shorter));
            nw = w <= h ? s : other;
            nh = w <= h ? other : s;
        }
        if (nw != w || nh != h) px = resize_bicubic(px.data(), w, h, nw, nh);
        w = nw, h = nh;
    }
    // Without the crop the output keeps the resized dimensions, and image_features accepts it only
    // if they match the model's input size.
    size_t ow = w, oh = h;
    int64_t top = 0, left = 0;
    if (image_.do_center_crop) {
        ow = image_.crop_width, oh = image_.crop_height;
        // Floor division, as for a crop larger than the image (padded with zeros).
        auto floor_half = [](int64_t d) { return d >= 0 ? d / 2 : -((-d + 1) / 2); };
        // A width of 298 cropped to 224 starts at column 37. If the image is one row too short,
        // the difference is -1 and the offset is -1, so output row 0 is padding and the picture
        // begins at row 1; plain division would give 0 and put the padding at the bottom.
        top = floor_half(static_cast<int64_t>(h) - static_cast<int64_t>(oh));
        left = floor_half(static_cast<int64_t>(w) - static_cast<int64_t>(ow));
    }
    std::vector<float> out(3 * oh * ow);
    for (size_t c = 0; c < 3; ++c)
        for (size_t y = 0; y < oh; ++y)
            for (size_t x = 0; x < ow; ++x) {
                const int64_t sy = static_cast<int64_t>(y) + top, sx = static_cast<int64_t>(x) + left;
                // Padding starts as black and still passes through the steps below, so after
                // normalisation it holds -mean / std and not zero.
                float v = 0.0f;
                if (sy >= 0 && sx >= 0 && sy < static_cast<int64_t>(h) && sx < static_cast<int64_t>(w))
                    v = px[(static_cast<size_t>(sy) * w + static_cast<size_t>(sx)) * 3 + c];
                if (image_.do_rescale) v = static_cast<float>(static_cast<double>(v) * image_.rescale_factor);
                if (image_.do_normalize) v = (v - image_.mean[c]) / image_.std[c];
                out[(c * oh + y) * ow + x] = v;
            }
    return out;
}

// --- model -------------------------------------------------------------------------

ClipModel::Tower ClipModel::load_tower(const SafetensorsFile &w, const std::string &prefix,
                                       const ClipTowerConfig &cfg) {
    Tower t;
    t.cfg = cfg;
    const auto H = static_cast<int64_t>(cfg.hidden_size), I = static_cast<int64_t>(cfg.intermediate_size);
    for (size_t l = 0; l < cfg.num_layers; ++l) {
        const std::string L = prefix + "encoder.layers." + std::to_string(l) + ".";
        Layer y;
        y.ln1_w = w.load(L + "layer_norm1.weight", {H});
        y.ln1_b = w.load(L + "layer_norm1.bias", {H});
        y.q_w = clip_linear_weight(w, L + "self_attn.q_proj.weight", H, H);
        y.q_b = w.load(L + "self_attn.q_proj.bias", {H});
        y.k_w = clip_linear_weight(w, L + "self_attn.k_proj.weight", H, H);
        y.k_b = w.load(L + "self_attn.k_proj.bias", {H});
        y.v_w = clip_linear_weight(w, L + "self_attn.v_proj.weight", H, H);
        y.v_b = w.load(L + "self_attn.v_proj.bias", {H});
        y.o_w = clip_linear_weight(w, L + "self_attn.out_proj.weight", H, H);
        y.o_b = w.load(L + "self_attn.out_proj.bias", {H});
        y.ln2_w = w.load(L + "layer_norm2.weight", {H});
        y.ln2_b = w.load(L + "layer_norm2.bias", {H});
        y.fc1_w = clip_linear_weight(w, L + "mlp.fc1.weight", I, H);
        y.fc1_b = w.load(L + "mlp.fc1.bias", {I});
        y.fc2_w = clip_linear_weight(w, L + "mlp.fc2.weight", H, I);
        y.fc2_b = w.load(L + "mlp.fc2.bias", {H});
        t.layers.push_back(std::move(y));
    }
    return t;
}

std::shared_ptr<const ClipModel> ClipModel::load(const std::string &folder) {
    if (!common::paths::isdir(folder)) throw common::NotFoundError("model folder not found: " + folder);
    auto m = std::shared_ptr<ClipModel>(new ClipModel());
    m->folder_ = folder;
    m->config_ = read_clip_config(folder);
    const ClipConfig &c = m->config_;
    const std::string weights_path = common::paths::join(folder, "model.safetensors");
    if (!common::paths::isfile(weights_path)) {
        // Looks for other weight formats only to give a clearer error: a folder that has just a
        // pickled checkpoint is told apart from one with no weights.
        for (const char *pickled : {"pytorch_model.bin", "model.ckpt", "tf_model.h5", "flax_model.msgpack"})
            if (common::paths::exists(common::paths::join(folder, pickled)))
                throw common::ValueError(std::string("model folder has weights only as ") + pickled +
                                         "; only model.safetensors is loaded");
        throw common::NotFoundError("model.safetensors not found in " + folder);
    }
    auto w = SafetensorsFile::open(weights_path);
    const auto Ht = static_cast<int64_t>(c.text.hidden_size), Hv = static_cast<int64_t>(c.vision.hidden_size);
    const auto P = static_cast<int64_t>(c.projection_dim), ps = static_cast<int64_t>(c.patch_size);
    const int64_t grid = static_cast<int64_t>(c.image_size / c.patch_size);
    m->token_emb_ = w->load("text_model.embeddings.token_embedding.weight", {static_cast<int64_t>(c.vocab_size), Ht});
    m->text_pos_ = w->load("text_model.embeddings.position_embedding.weight",
                           {static_cast<int64_t>(c.max_position_embeddings), Ht});
    m->text_ = load_tower(*w, "text_model.", c.text);
    m->final_ln_w_ = w->load("text_model.final_layer_norm.weight", {Ht});
    m->final_ln_b_ = w->load("text_model.final_layer_norm.bias", {Ht});
    m->text_proj_ = w->load("text_projection.weight", {P, Ht});
    m->class_emb_ = w->load("vision_model.embeddings.class_embedding", {Hv});
    {
        // The patch convolution [out, 3, ps, ps] is a linear layer over patch rows.
        const std::string name = "vision_model.embeddings.patch_embedding.weight";
        // Flattening [3, ps, ps] row by row puts the weight for channel c, row ky, column kx at (c
        // * ps + ky) * ps + kx. image_features_batch has to lay out its patch rows the same way.
        // With 32-pixel patches a row has 3 * 32 * 32 = 3072 values.
        Tensor conv = w->load(name, {Hv, 3, ps, ps});
        m->patch_w_ =
            Tensor::owned({3 * ps * ps, Hv}, blocks::transposed(conv.data(), static_cast<size_t>(Hv),
                                                                static_cast<size_t>(3 * ps * ps), available_cores()));
        w->release(name);
    }
    // One position more than there are patches, for the class row in front: a 7 by 7 grid needs
    // 50.
    m->vision_pos_ = w->load("vision_model.embeddings.position_embedding.weight", {grid * grid + 1, Hv});
    // Published CLIP checkpoints spell this key pre_layrnorm, so it has to stay as written or the
    // tensor is not found.
    m->pre_ln_w_ = w->load("vision_model.pre_layrnorm.weight", {Hv});
    m->pre_ln_b_ = w->load("vision_model.pre_layrnorm.bias", {Hv});
    m->vision_ = load_tower(*w, "vision_model.", c.vision);
    m->post_ln_w_ = w->load("vision_model.post_layernorm.weight", {Hv});
    m->post_ln_b_ = w->load("vision_model.post_layernorm.bias", {Hv});
    m->visual_proj_ = w->load("visual_projection.weight", {P, Hv});
    return m;
}

// Applies the layers to x in place: each adds attention over the normalised rows to x, then the
// feed-forward result over the newly normalised rows. x holds whole rows of H floats, and the
// spans divide those rows into separate sequences. The buffers are allocated once and overwritten
// by every layer.
void ClipModel::run_tower(const Tower &t, std::vector<float> &x, const std::vector<blocks::Span> &spans, bool causal,
                          int threads) {
    const size_t H = t.cfg.hidden_size, I = t.cfg.intermediate_size, rows = x.size() / H;
    const float eps = static_cast<float>(t.cfg.layer_norm_eps);
    const size_t heads = t.cfg.num_heads, head_dim = H / heads;
    std::vector<float> y(rows * H), q(rows * H), k(rows * H), v(rows * H), ctx(rows * H), tmp(rows * H),
        inter(rows * I);
    for (const Layer &L : t.layers) {
        // The normalisation overwrites its first argument, so it works on a copy; x itself must
        // stay unnormalised for the addition that follows.
        std::copy(x.begin(), x.end(), y.begin());
        blocks::add_layer_norm(y.data(), nullptr, nullptr, rows, H, L.ln1_w.data(), L.ln1_b.data(), eps, threads);
        // Query, key and value are all computed from the same normalised rows, so one call handles
        // the three products.
        blocks::linear(rows, H,
                       {{y.data(), L.q_w.data(), L.q_b.data(), q.data(), H, false},
                        {y.data(), L.k_w.data(), L.k_b.data(), k.data(), H, false},
                        {y.data(), L.v_w.data(), L.v_b.data(), v.data(), H, false}},
                       t.cfg.activation, threads);
        blocks::attention(q.data(), k.data(), v.data(), ctx.data(), spans, heads, head_dim, threads, causal);
        blocks::linear(rows, H, {{ctx.data(), L.o_w.data(), L.o_b.data(), tmp.data(), H, false}}, t.cfg.activation,
                       threads);
        add_rows(x.data(), tmp.data(), rows * H, threads);
        // Copied again because x now includes the attention result, which the second half of the
        // layer must see.
        std::copy(x.begin(), x.end(), y.begin());
        blocks::add_layer_norm(y.data(), nullptr, nullptr, rows, H, L.ln2_w.data(), L.ln2_b.data(), eps, threads);
        // Only this product has its last flag set, which applies the tower's activation between
        // the two feed-forward matrices.
        blocks::linear(rows, H, {{y.data(), L.fc1_w.data(), L.fc1_b.data(), inter.data(), I, true}}, t.cfg.activation,
                       threads);
        blocks::linear(rows, I, {{inter.data(), L.fc2_w.data(), L.fc2_b.data(), tmp.data(), H, false}},
                       t.cfg.activation, threads);
        add_rows(x.data(), tmp.data(), rows * H, threads);
    }
}

std::vector<float> ClipModel::text_features(const std::vector<int32_t> &ids, int threads) const {
    const size_t H = config_.text.hidden_size, n = ids.size();
    // The code below reads one row out of the sequence, so there must be at least one token.
    if (n == 0) throw common::ValueError("no tokens to encode");
    if (n > config_.max_position_embeddings)
        throw common::ValueError("sequence of " + std::to_string(n) + " tokens exceeds the model's " +
                                 std::to_string(config_.max_position_embeddings) + " positions");
    std::vector<float> x(n * H);
    for (size_t i = 0; i < n; ++i) {
        const int32_t id = ids[i];
        // The id is used directly as a row index into the embedding table, so it has to be checked
        // first; the sign test comes before the cast to an unsigned type.
        if (id < 0 || static_cast<size_t>(id) >= config_.vocab_size)
            throw common::ValueError("token id " + std::to_string(id) + " is outside the model's vocabulary");
        const float *e = token_emb_.data() + static_cast<size_t>(id) * H, *p = text_pos_.data() + i * H;
        for (size_t h = 0; h < H; ++h) x[i * H + h] = e[h] + p[h];
    }
    // One span covers the whole text, and causal attention lets a token see only itself and
    // earlier ones. A later row therefore knows more of the text, which is why the end token's row
    // is the one read.
    run_tower(text_, x, {{0, n}}, true, threads);
    // The sequence is read at its end token: older exports mark it by the
    // largest id, newer ones by the configured end-of-text id.
    size_t at = 0;
    if (config_.eos_token_id == 2) {
        // max_element returns the first of equal maxima, so padding that repeats the end token
        // does no harm: for 49406, 320, 49407, 49407 the position is 2.
        at = static_cast<size_t>(std::max_element(ids.begin(), ids.end()) - ids.begin());
    } else {
        // Stops at the first match, again so that repeated end tokens do not count. If the id does
        // not occur, `at` stays 0 and the first row is read.
        for (size_t i = 0; i < n; ++i)
            if (ids[i] == config_.eos_token_id) {
                at = i;
                break;
            }
    }
    // Only this row is needed for the result, so the final normalisation runs on a copy of it
    // instead of on the whole sequence.
    std::vector<float> row(x.begin() + static_cast<std::ptrdiff_t>(at * H),
                           x.begin() + static_cast<std::ptrdiff_t>((at + 1) * H));
    blocks::add_layer_norm(row.data(), nullptr, nullptr, 1, H, final_ln_w_.data(), final_ln_b_.data(),
                           static_cast<float>(config_.text.layer_norm_eps), 1);
    return project(row.data(), text_proj_, config_.projection_dim, H);
}

// Each pointer must lead to 3 * S * S floats laid out in planes, as preprocess writes them; the
// length cannot be checked here. All images go through the tower together, and the vectors come
// back in the order of the input.
std::vector<std::vector<float>> ClipModel::image_features_batch(const std::vector<const float *> &images,
                                                                int threads) const {
    const size_t H = config_.vision.hidden_size, S = config_.image_size, ps = config_.patch_size, grid = S / ps;
    const size_t patches = grid * grid, seq = patches + 1, K = 3 * ps * ps, B = images.size();
    // Patch rows [B·patches, 3·ps·ps], in the order of the convolution's weights.
    std::vector<float> cols(B * patches * K);
    // r counts patches across the whole batch. With a 7 by 7 grid, r = 60 is image 1, patch 11, so
    // gy = 1 and gx = 4. Each task writes only its own row of cols.
    parallel_for(B * patches, threads, [&](size_t r) {
        const float *img = images[r / patches];
        const size_t gy = (r % patches) / grid, gx = (r % patches) % grid;
        float *dst = cols.data() + r * K;
        for (size_t c = 0; c < 3; ++c)
            for (size_t ky = 0; ky < ps; ++ky) {
                // Skips c planes of S rows, then goes down to the patch's row and across to its
                // column. For S = 224, ps = 32, c = 1, gy = 1, gx = 4 and ky = 0 the offset is 256
                // * 224 + 128 = 57472.
                const float *src = img + (c * S + gy * ps + ky) * S + gx * ps;
                std::copy(src, src + ps, dst + (c * ps + ky) * ps);
            }
    });
    std::vector<float> emb(B * patches * H);
    // The patch projection has no bias, hence the null pointer.
    blocks::linear(B * patches, K, {{cols.data(), patch_w_.data(), nullptr, emb.data(), H, false}},
                   config_.vision.activation, threads);
    std::vector<float> x(B * seq * H);
    std::vector<blocks::Span> spans;
    for (size_t b = 0; b < B; ++b) {
        // The images share one matrix, and the spans keep them from attending to each other: with
        // 50 rows per image, the second starts at row 50.
        spans.push_back({b * seq, seq});
        for (size_t i = 0; i < seq; ++i) {
            float *out = x.data() + (b * seq + i) * H;
            // Row 0 is the learned class embedding, so patch number i - 1 lands in row i. The
            // position table follows the same numbering.
            const float *src = i == 0 ? class_emb_.data() : emb.data() + (b * patches + i - 1) * H;
            const float *pos = vision_pos_.data() + i * H;
            for (size_t h = 0; h < H; ++h) out[h] = src[h] + pos[h];
        }
    }
    const float eps = static_cast<float>(config_.vision.layer_norm_eps);
    // The vision tower normalises its embeddings before the first layer; the text path has no such
    // step.
    blocks::add_layer_norm(x.data(), nullptr, nullptr, B * seq, H, pre_ln_w_.data(), pre_ln_b_.data(), eps, threads);
    // Attention is not causal here: the class row comes first and has to see all the patches
    // behind it.
    run_tower(vision_, x, spans, false, threads);
    std::vector<std::vector<float>> out;
    for (size_t b = 0; b < B; ++b) {
        // Takes the class row, the first of each image's rows, as the summary of that image; the
        // patch rows are not used any further.
        std::vector<float> row(x.begin() + static_cast<std::ptrdiff_t>(b * seq * H),
                               x.begin() + static_cast<std::ptrdiff_t>((b * seq + 1) * H));
        blocks::add_layer_norm(row.data(), nullptr, nullptr, 1, H, post_ln_w_.data(), post_ln_b_.data(), eps, 1);
        out.push_back(project(row.data(), visual_proj_, config_.projection_dim, H));
    }
    return out;
}

std::vector<float> ClipModel::image_features(const std::vector<float> &pixels, int threads) const {
    const size_t S = config_.image_size;
    // The batch method receives bare pointers, so this is where the length is checked. A model
    // with 224-pixel input needs 3 * 224 * 224 = 150528 values.
    if (pixels.size() != 3 * S * S)
        throw common::ValueError("pixel values do not match the model's " + std::to_string(S) + "x" +
                                 std::to_string(S) + " input");
    return image_features_batch({pixels.data()}, threads).at(0);
}

}  // namespace docmill::models
