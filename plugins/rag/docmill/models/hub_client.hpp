// Client of the model hub (base address from HF_ENDPOINT): fetches a model's
// data files into the hub's cache layout, models--org--name/snapshots/<rev>/.
// Only data formats are fetched (JSON, safetensors, tokenizer vocabularies);
// pickled weights and code in a repository are never downloaded.
#pragma once

#include <string>
#include <vector>

namespace docmill::models {

struct HubOptions {
    std::string endpoint;           // empty: HF_ENDPOINT, else the public hub
    long connect_timeout_ms = 900;  // an unreachable hub fails within a second
    long metadata_timeout_ms = 15000;
    long file_timeout_ms = 24l * 3600 * 1000;  // one file, whole; the stall limit is what usually ends a slow one
    long stall_seconds = 30;                   // a transfer slower than 1 KiB/s for this long fails
};

// The repository identifier as the hub names it: "name" or "org/name", letters,
// digits, '-', '_' and '.' (no "..").
bool is_valid_repo_id(const std::string &repo_id);

// Downloads the data files of `repo_id` at `revision` into `cache_dir` and
// returns the snapshot folder. The snapshot appears whole or not at all (files
// are gathered in a staging folder beside it and renamed into place); an
// existing complete snapshot of the same revision is reused. Throws
// common::ValueError for a bad identifier, common::NotFoundError when the hub
// does not know the model, common::OSError for network and file failures.
std::string download_model(const std::string &repo_id, const std::string &cache_dir,
                           const std::string &revision = "main", const HubOptions &options = {});

// Whether the hub is switched off by HF_HUB_OFFLINE / TRANSFORMERS_OFFLINE.
bool hub_offline();

// The folder a model loads from: `source` itself when it names a folder (a
// leading "~" expanded), else the snapshot of its main revision in
// `cache_dir`, else a download. Throws common::NotFoundError for a name that is
// neither a folder nor a hub identifier, or a cache miss with
// `local_files_only`; common::OSError for a cache miss while the hub is
// switched off; download_model's errors otherwise.
std::string model_folder(const std::string &source, const std::string &cache_dir, bool local_files_only);

}  // namespace docmill::models
