#include "plugins/rag/docmill/models/runtime.hpp"

#include <fstream>
#include <mutex>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/models/hub_client.hpp"

namespace docmill::models {
namespace {

std::mutex g_seams_mutex;
RuntimeSeams g_seams;

// The snapshot a finished download recorded for the main revision.
std::string cached_snapshot(const std::string &repo_id, const std::string &cache_folder) {
    const std::string model_dir =
        common::paths::join(cache_folder, "models--" + common::text::replace_all(repo_id, "/", "--"));
    std::ifstream ref(common::paths::join({model_dir, "refs", "main"}));
    std::string commit;
    if (!ref || !std::getline(ref, commit)) return {};
    commit = std::string(common::text::strip(commit));
    if (!common::paths::is_single_component(commit)) return {};
    const std::string snapshot = common::paths::join({model_dir, "snapshots", commit});
    return common::paths::isfile(common::paths::join(snapshot, "config.json")) ? snapshot : std::string();
}

}  // namespace

std::shared_ptr<const SentenceEmbedder> construct_model(const ConstructionParams &p) {
    if (p.device != "cpu")
        throw common::RuntimeError("device '" + p.device +
                                   "' is not available: this embedding runtime runs on the CPU");
    const std::string source = common::paths::expanduser(p.source);
    if (common::paths::isdir(source)) return SentenceEmbedder::load(source, p.normalize);
    if (!is_valid_repo_id(p.source)) throw common::NotFoundError("model folder not found: " + p.source);
    if (std::string snapshot = cached_snapshot(p.source, p.cache_folder); !snapshot.empty())
        return SentenceEmbedder::load(snapshot, p.normalize);
    if (p.local_files_only)
        throw common::NotFoundError("model " + p.source + " is not in the cache " + p.cache_folder +
                                    " and only local files are allowed");
    if (hub_offline())
        throw common::OSError("model " + p.source + " is not in the cache " + p.cache_folder +
                              " and the model hub is switched off (HF_HUB_OFFLINE)");
    return SentenceEmbedder::load(download_model(p.source, p.cache_folder), p.normalize);
}

RuntimeSeams runtime_seams() {
    std::lock_guard<std::mutex> lk(g_seams_mutex);
    return g_seams;
}

void set_runtime_seams(RuntimeSeams seams) {
    std::lock_guard<std::mutex> lk(g_seams_mutex);
    g_seams = std::move(seams);
}

}  // namespace docmill::models
