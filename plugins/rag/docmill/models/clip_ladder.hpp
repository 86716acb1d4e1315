// Loading of the CLIP model and processor: from a folder or the cache, else
// from the model hub (load_clip); and the image-model ladder (configured model
// from the cache, then the hub, then the public fallback both ways) with its
// messages, environment writes and failure record. Everything the ladder
// touches goes through ClipLadderPorts, so tests drive it without Python.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "plugins/rag/docmill/models/clip_model.hpp"

namespace docmill::models {

inline constexpr const char *CLIP_FALLBACK_MODEL = "openai/clip-vit-base-patch32";
// The built-in default of the setting image_embedding_model.
inline constexpr const char *CLIP_DEFAULT_MODEL = "Bingsu/clip-vit-base-patch32-ko";

struct ClipPair {
    std::shared_ptr<const ClipProcessor> processor;
    std::shared_ptr<const ClipModel> model;
};

struct ClipLoadOptions {
    std::string source;  // a model folder or a hub identifier
    std::string cache_dir;
    bool local_files_only = false;
};

// The processor first, then the model, from the same source. An identifier is
// looked up in the cache (the revision its refs/main names) and downloaded
// unless local files only are allowed or the hub is switched off.
ClipPair load_clip(const ClipLoadOptions &options);
// The folder `options` name: the source folder itself, the cached snapshot or a
// fresh download.
std::string resolve_clip_folder(const ClipLoadOptions &options);

class ClipLadderPorts {
  public:
    virtual ~ClipLadderPorts() = default;
    virtual void info(const std::string &text) = 0;
    virtual void warning(const std::string &text) = 0;
    virtual void error(const std::string &text) = 0;
    virtual std::string label() = 0;  // the process label
    virtual void set_env(const std::string &name, const std::string &value) = 0;
    // Whether the runtime can be used at all (checked before the settings).
    virtual bool runtime_loadable() = 0;
    // The configured identifier (settings read afresh) and the cache folder.
    virtual std::string configured_model() = 0;
    virtual std::string cache_dir() = 0;
    virtual std::string local_model_path(const std::string &model_id, const std::string &cache_dir) = 0;
    virtual ClipPair load(const ClipLoadOptions &options) { return load_clip(options); }
    // Sends the record to the host's database log; throws when that fails.
    virtual void log_to_db(const common::Value &record) = 0;
    // The failure's kind name and text (a host error keeps its own).
    virtual std::string kind_of(const std::exception &e);
    virtual std::string text_of(const std::exception &e) { return e.what(); }
};

struct ClipLoaded {
    ClipPair pair;
    std::string model_name;
};

// Steps from the runtime check to the loaded pair; nullopt after the failure
// lines and record. Only interrupts (common::Interrupt) escape.
std::optional<ClipLoaded> run_clip_ladder(ClipLadderPorts &ports);

// The failure description the records carry: call chain, then "Kind: text".
std::string failure_stack(const std::string &where, const std::string &kind, const std::string &text);

// The record of a failed image or text vector: `text_op` picks the text
// operation's wording (the description is cut to 200 code points plus "...").
common::Value vector_failure_record(bool text_op, const std::string &subject, const std::string &kind,
                                    const std::string &text, const std::string &stack);

// Python's name for an error kind of this code.
std::string error_kind_name(const std::exception &e);

}  // namespace docmill::models
