// Lookup of a model in the local model cache (the hub's cache layout:
// <cache>/models--org--name/snapshots/<revision>/), or of a model given as a path.
#pragma once

#include <optional>
#include <string>

namespace docmill::models {

// "models--" + identifier with every "/" replaced by "--".
std::string model_dir_name(const std::string &model_name);

// The folder `model_name` loads from without the network: an existing
// (home-expanded) path for a path-like name, else the newest snapshot folder of
// the model when it holds config.json. Misses raise common::NotFoundError when
// `offline_mode`, else return `model_name` unchanged. Logs through the module
// logger as the lookup's callers expect.
std::string get_local_model_path(const std::string &model_name, const std::string &cache_dir, bool offline_mode);

}  // namespace docmill::models
