/*
 * Reads the JSON files of a model folder into checked structs, throwing on values the runtime
 * cannot use. Both readers get their input through read_json_file, which caps the size and names
 * the file in its errors. read_sentence_config works out which subfolder holds the encoder and how
 * token vectors are pooled; its transformer_dir is the kind of folder read_encoder_config takes.
 * Required sizes must be present and in range, while several optional settings keep the struct
 * defaults when absent or of the wrong type.
 */
#include "plugins/rag/docmill/models/model_config.hpp"

#include <cerrno>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/whole_file.hpp"

namespace docmill::models {
namespace {

// 16 MiB (16 * 1,048,576 bytes), the limit for each JSON file read here.
constexpr size_t MAX_CONFIG_FILE = 16u << 20;

// Reads an integer from 1 to `cap` inclusive. A missing key and an explicit null count the same:
// the fallback if there is one, otherwise an error.
size_t positive(const common::Value &cfg, const char *key, size_t cap, std::optional<size_t> fallback = std::nullopt) {
    if (!cfg.contains(key) || cfg[key].is_null()) {
        if (fallback) return *fallback;
        throw common::ValueError(std::string("config.json lacks ") + key);
    }
    // The tests run in this order for a reason: the type is known before any conversion, and the
    // sign before the unsigned read, where a negative number would wrap to a huge one. With a cap
    // of 1024, 1024 passes while 0 and 1025 throw.
    if (!cfg[key].is_number_integer() || cfg[key].get<int64_t>() <= 0 || cfg[key].get<uint64_t>() > cap)
        throw common::ValueError(std::string("config.json has an invalid ") + key);
    return cfg[key].get<size_t>();
}

// Names are matched exactly, case included, so "GELU" throws. Several spellings share one value
// where the runtime uses a single formula for them.
Activation activation_of(const std::string &name) {
    if (name == "gelu") return Activation::GELU;
    if (name == "gelu_new" || name == "gelu_pytorch_tanh" || name == "gelu_fast") return Activation::GELU_TANH;
    if (name == "relu") return Activation::RELU;
    if (name == "silu" || name == "swish") return Activation::SILU;
    if (name == "quick_gelu") return Activation::QUICK_GELU;
    throw common::ValueError("activation '" + name + "' is not supported");
}

}  // namespace

common::Value read_json_file(const std::string &path) {
    int err = 0;
    auto read = common::whole_file::try_read(path, &err, {MAX_CONFIG_FILE});
    // Only an oversized file is a ValueError; every other read failure, a missing file among them,
    // is reported as NotFoundError.
    if (!read && err == EFBIG) throw common::ValueError("file too large: " + path);
    if (!read) throw common::NotFoundError("cannot read " + path);
    std::string text = std::move(*read);
    // Drops a leading UTF-8 byte order mark, which is not part of the JSON text. Searching
    // backwards from position 0 can match only at the start.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    try {
        return common::loads(text);
    } catch (const common::ValueError &e) {
        throw common::ValueError(path + " is not valid JSON: " + e.what());
    }
}

EncoderConfig read_encoder_config(const std::string &folder) {
    common::Value cfg = read_json_file(common::paths::join(folder, "config.json"));
    if (!cfg.is_object()) throw common::ValueError("config.json is not an object");
    EncoderConfig c;
    // A missing model_type reads as an empty string and so ends in the "not supported" error
    // below.
    c.model_type = cfg.value("model_type", std::string());
    if (c.model_type == "bert") {
        c.offset_positions = false;
    } else if (c.model_type == "roberta" || c.model_type == "xlm-roberta" || c.model_type == "camembert") {
        c.offset_positions = true;
    } else {
        throw common::ValueError("model type '" + c.model_type +
                                 "' is not supported (BERT and XLM-RoBERTa families are)");
    }
    std::string pos_type = cfg.value("position_embedding_type", std::string("absolute"));
    if (pos_type != "absolute") throw common::ValueError("position embedding type '" + pos_type + "' is not supported");
    // Caps far above any real encoder: they keep a hostile config from asking
    // for absurd allocations before a weight is read.
    c.vocab_size = positive(cfg, "vocab_size", 10'000'000);
    c.hidden_size = positive(cfg, "hidden_size", 65536);
    c.num_layers = positive(cfg, "num_hidden_layers", 1024);
    c.num_heads = positive(cfg, "num_attention_heads", 1024);
    c.intermediate_size = positive(cfg, "intermediate_size", 262144);
    c.max_position_embeddings = positive(cfg, "max_position_embeddings", 1'000'000);
    // The only size with a fallback: a config without it gets 2 token types.
    c.type_vocab_size = positive(cfg, "type_vocab_size", 1024, 2);
    // Each head works on hidden_size / num_heads values, for example 768 / 12 = 64. The division
    // cannot be by zero because positive() has already refused 0.
    if (c.hidden_size % c.num_heads != 0)
        throw common::ValueError("hidden_size is not a multiple of num_attention_heads");
    // Optional: a missing or non-numeric value leaves the struct's 1e-12 in place instead of
    // throwing.
    if (cfg.contains("layer_norm_eps") && cfg["layer_norm_eps"].is_number())
        c.layer_norm_eps = cfg["layer_norm_eps"].get<double>();
    if (cfg.contains("pad_token_id") && cfg["pad_token_id"].is_number_integer())
        c.pad_token_id = cfg["pad_token_id"].get<int64_t>();
    // Positions start after the padding id, so the first token uses index pad_token_id + 1 and the
    // table needs at least pad_token_id + 2 rows. With a padding id of 1 that is 3 rows. The sign
    // is tested first so that the cast never sees a negative id.
    if (c.offset_positions &&
        (c.pad_token_id < 0 || static_cast<size_t>(c.pad_token_id) + 2 > c.max_position_embeddings))
        throw common::ValueError("pad_token_id leaves no position embeddings");
    // A missing or non-string hidden_act means "gelu"; a string that activation_of does not know
    // still throws.
    std::string act =
        cfg.contains("hidden_act") && cfg["hidden_act"].is_string() ? cfg["hidden_act"].get<std::string>() : "gelu";
    c.activation = activation_of(act);
    return c;
}

SentenceConfig read_sentence_config(const std::string &folder) {
    SentenceConfig s;
    const std::string modules_path = common::paths::join(folder, "modules.json");
    // Stays empty unless the pipeline lists a Pooling step, and that later decides between the
    // step's own config and the default mean.
    std::string pooling_dir;
    if (common::paths::isfile(modules_path)) {
        common::Value modules = read_json_file(modules_path);
        if (!modules.is_array()) throw common::ValueError("modules.json is not a list");
        bool transformer = false;
        for (const auto &m : modules) {
            std::string type = m.value("type", std::string());
            std::string path = m.value("path", std::string());
            // The path comes from the model's own file, so it is checked before being joined to
            // the folder. An empty path stands for the model folder itself.
            if (!path.empty() && !common::paths::is_safe_relative(path))
                throw common::ValueError("modules.json names a path outside the model folder: " + path);
            // The part after the last dot: "sentence_transformers.models.Pooling" gives "Pooling".
            // Without a dot, npos + 1 wraps to 0 and the whole string is kept.
            const std::string kind = type.substr(type.rfind('.') + 1);
            // The full prefix must match as well, so a class from another package that happens to
            // be called "Pooling" is refused rather than treated as the built-in one.
            if (type.rfind("sentence_transformers.models.", 0) != 0)
                throw common::ValueError("pipeline step '" + type + "' is not supported");
            if (kind == "Transformer") {
                if (transformer) throw common::ValueError("modules.json names two encoders");
                transformer = true;
                s.transformer_dir = path.empty() ? folder : common::paths::join(folder, path);
            } else if (kind == "Pooling") {
                pooling_dir = path.empty() ? folder : common::paths::join(folder, path);
            } else if (kind == "Normalize") {
                s.normalize_module = true;
            } else {
                throw common::ValueError("pipeline step '" + type + "' is not supported");
            }
        }
        if (!transformer) throw common::ValueError("modules.json names no encoder");
    } else {
        s.transformer_dir = folder;
    }

    if (!pooling_dir.empty()) {
        common::Value p = read_json_file(common::paths::join(pooling_dir, "config.json"));
        // The modes are independent flags and more than one may be set; a missing key counts as
        // false.
        s.pooling.cls = p.value("pooling_mode_cls_token", false);
        s.pooling.mean = p.value("pooling_mode_mean_tokens", false);
        s.pooling.max = p.value("pooling_mode_max_tokens", false);
        s.pooling.mean_sqrt_len = p.value("pooling_mode_mean_sqrt_len_tokens", false);
        // Refused even when a supported mode is also selected, since dropping one of the requested
        // modes would change the resulting vector.
        for (const char *unsupported : {"pooling_mode_weightedmean_tokens", "pooling_mode_lasttoken"})
            if (p.value(unsupported, false)) throw common::ValueError(std::string(unsupported) + " is not supported");
        if (!s.pooling.cls && !s.pooling.mean && !s.pooling.max && !s.pooling.mean_sqrt_len)
            throw common::ValueError("pooling configuration selects no pooling mode");
    } else {
        s.pooling.mean = true;  // a plain encoder folder is pooled by its token mean
    }

    // The encoder's folder is searched before the model folder. The first file found settles both
    // settings, even if it lacks one of them, because the loop breaks after reading it.
    for (const std::string &dir : {s.transformer_dir, folder}) {
        const std::string path = common::paths::join(dir, "sentence_bert_config.json");
        if (!common::paths::isfile(path)) continue;
        common::Value sb = read_json_file(path);
        // Zero, negative or non-integer lengths leave max_seq_length unset.
        if (sb.contains("max_seq_length") && sb["max_seq_length"].is_number_integer() &&
            sb["max_seq_length"].get<int64_t>() > 0)
            s.max_seq_length = sb["max_seq_length"].get<size_t>();
        if (sb.contains("do_lower_case") && sb["do_lower_case"].is_boolean())
            s.do_lower_case = sb["do_lower_case"].get<bool>();
        break;
    }
    return s;
}

}  // namespace docmill::models
