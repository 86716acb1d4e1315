// The CLIP runtime: a model folder's text and vision towers with their
// projections into the joint space (ClipModel), and the matching processor
// (ClipProcessor: the folder's tokenizer and image preprocessing). Both are
// read-only once loaded, so any number of threads may use one instance.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/image_reader.hpp"
#include "common/json.hpp"
#include "plugins/rag/docmill/models/encoder_blocks.hpp"
#include "plugins/rag/docmill/models/model_config.hpp"
#include "plugins/rag/docmill/models/safetensors.hpp"
#include "plugins/rag/docmill/models/tokenizer.hpp"

namespace docmill::models {

struct ClipTowerConfig {
    size_t hidden_size = 0, intermediate_size = 0, num_layers = 0, num_heads = 0;
    double layer_norm_eps = 1e-5;
    Activation activation = Activation::QUICK_GELU;
};

struct ClipConfig {
    ClipTowerConfig text, vision;
    size_t vocab_size = 0, max_position_embeddings = 0;
    int64_t eos_token_id = 0;
    size_t image_size = 0, patch_size = 0, num_channels = 3;
    size_t projection_dim = 0;
    common::Value raw;  // config.json as stored
};

// config.json of a CLIPModel checkpoint, with the architecture's defaults for
// what an exported file leaves out. Another architecture is a ValueError.
ClipConfig read_clip_config(const std::string &folder);

struct ImagePreprocessConfig {
    bool do_resize = true, do_center_crop = true, do_rescale = true, do_normalize = true;
    size_t shortest_edge = 224, crop_height = 224, crop_width = 224;
    size_t resize_height = 0, resize_width = 0;  // an exact size instead of the shorter side
    double rescale_factor = 1.0 / 255.0;
    float mean[3] = {0.48145466f, 0.4578275f, 0.40821073f};
    float std[3] = {0.26862954f, 0.26130258f, 0.27577711f};
};

ImagePreprocessConfig read_preprocess_config(const std::string &folder);

class ClipProcessor {
  public:
    // Reads tokenizer files and preprocessor_config.json (data files only).
    static std::shared_ptr<const ClipProcessor> load(const std::string &folder);

    // Token ids of one text, cut to the tokenizer's maximum length.
    std::vector<int32_t> tokenize(const std::string &text) const;
    // Pixel values [3, crop_height, crop_width] of an RGB image.
    std::vector<float> preprocess(const common::image::RgbImage &image) const;

    size_t max_length() const { return max_length_; }
    const std::string &folder() const { return folder_; }

  private:
    ClipProcessor() = default;
    std::string folder_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    ImagePreprocessConfig image_;
    size_t max_length_ = 0;
};

// Shorter-side bicubic resize as the common 8-bit image libraries compute it
// (separable, fixed-point, anti-aliased when shrinking); RGB in and out.
std::vector<uint8_t> resize_bicubic(const uint8_t *rgb, size_t width, size_t height, size_t out_width,
                                    size_t out_height);

class ClipModel {
  public:
    static std::shared_ptr<const ClipModel> load(const std::string &folder);

    // Projected features (not normalised): one text's token ids; one image's
    // pixel values [3, image_size, image_size].
    std::vector<float> text_features(const std::vector<int32_t> &ids, int threads) const;
    std::vector<float> image_features(const std::vector<float> &pixels, int threads) const;
    // Vision tower rows for a batch of images (used by the benchmark too).
    std::vector<std::vector<float>> image_features_batch(const std::vector<const float *> &images, int threads) const;

    const ClipConfig &config() const { return config_; }
    const std::string &folder() const { return folder_; }

  private:
    struct Layer {
        Tensor ln1_w, ln1_b, q_w, q_b, k_w, k_b, v_w, v_b, o_w, o_b, ln2_w, ln2_b, fc1_w, fc1_b, fc2_w, fc2_b;
    };
    struct Tower {
        ClipTowerConfig cfg;
        std::vector<Layer> layers;
    };
    ClipModel() = default;
    static Tower load_tower(const SafetensorsFile &w, const std::string &prefix, const ClipTowerConfig &cfg);
    // Pre-norm layers over packed rows, in place.
    static void run_tower(const Tower &t, std::vector<float> &x, const std::vector<blocks::Span> &spans, bool causal,
                          int threads);

    std::string folder_;
    ClipConfig config_;
    Tower text_, vision_;
    Tensor token_emb_, text_pos_, final_ln_w_, final_ln_b_, text_proj_;
    Tensor class_emb_, patch_w_, vision_pos_, pre_ln_w_, pre_ln_b_, post_ln_w_, post_ln_b_, visual_proj_;
};

}  // namespace docmill::models
