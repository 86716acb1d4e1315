/*
 * Builds embedders from a parameter set and keeps the process-wide runtime seams behind one mutex.
 */
#include "plugins/rag/docmill/models/runtime.hpp"

#include <mutex>

#include "common/errors.hpp"
#include "plugins/rag/docmill/models/hub_client.hpp"

namespace docmill::models {
namespace {

std::mutex g_seams_mutex;
RuntimeSeams g_seams;

}  // namespace

std::shared_ptr<const SentenceEmbedder> construct_model(const ConstructionParams &p) {
    // Checked first, so a wrong device fails before any folder lookup or download.
    if (p.device != "cpu")
        throw common::RuntimeError("device '" + p.device +
                                   "' is not available: this embedding runtime runs on the CPU");
    return SentenceEmbedder::load(model_folder(p.source, p.cache_folder, p.local_files_only), p.normalize);
}

RuntimeSeams runtime_seams() {
    std::lock_guard<std::mutex> lk(g_seams_mutex);
    // Returns a copy, so a caller runs the probe without holding the lock.
    return g_seams;
}

void set_runtime_seams(RuntimeSeams seams) {
    std::lock_guard<std::mutex> lk(g_seams_mutex);
    g_seams = std::move(seams);
}

}  // namespace docmill::models
