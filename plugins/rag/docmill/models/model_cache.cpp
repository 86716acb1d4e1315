/*
 * Turns a model name into something a loader can open, without downloading anything. An absolute
 * name or one starting with "~" is tried as a path; any other name is mapped to its folder in the
 * cache, whose snapshots are listed with their modification times so that the newest can be
 * chosen. A miss ends in one of two ways: NotFoundError when offline_mode is set, otherwise the
 * name handed back unchanged so that the caller can still try it online.
 */
#include "plugins/rag/docmill/models/model_cache.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::models {
namespace {

std::string os_error_text(int err, const std::string &path) { return common::errno_message(err, path); }

// Carries a failed listing or stat out of list_snapshots; get_local_model_path catches it as a
// std::exception, logs it and goes on as for a miss.
struct SnapshotScanError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Folder names of `dir` in listing order, with their modification times.
std::vector<std::pair<std::string, double>> list_snapshots(const std::string &dir) {
    int err = 0;
    auto entries = common::paths::list_folder(dir, &err);
    if (!entries) throw SnapshotScanError(os_error_text(err, dir));
    std::vector<std::pair<std::string, double>> folders;
    for (const auto &entry : *entries) {
        const std::string &name = entry.name;
        const std::string path = common::paths::join(dir, name);
        // Plain files beside the snapshot folders are skipped, so they can never win as the newest
        // entry.
        if (!common::paths::isdir(path)) continue;
        struct stat st {};
        // One folder whose time cannot be read aborts the whole scan, because a list without it
        // could put the wrong snapshot first.
        if (::stat(path.c_str(), &st) != 0) throw SnapshotScanError(os_error_text(errno, path));
        // The float of seconds a Python st_mtime would hold, so equal times tie as they would there.
        double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
        folders.emplace_back(name, mtime);
    }
    return folders;
}

}  // namespace

// "org/name" becomes "models--org--name"; a name without a slash only gains the prefix.
std::string model_dir_name(const std::string &model_name) {
    return "models--" + common::text::replace_all(model_name, "/", "--");
}

std::string get_local_model_path(const std::string &model_name, const std::string &cache_dir, bool offline_mode) {
    // 1. A path: returned when it exists, whatever it holds.
    if (common::paths::isabs(model_name) || common::text::starts_with(model_name, "~")) {
        std::string expanded = common::paths::expanduser(model_name);
        if (common::paths::exists(expanded)) return expanded;
        if (offline_mode) throw common::NotFoundError("로컬 모델 경로를 찾을 수 없음: " + model_name);
        // The name goes back as it was given, with any "~" still unexpanded.
        return model_name;
    }
    // 2.-5. The model's folder and its snapshots folder.
    const std::string model_cache_path = common::paths::join(cache_dir, model_dir_name(model_name));
    if (!common::paths::exists(model_cache_path)) {
        if (offline_mode) throw common::NotFoundError("로컬 모델 캐시를 찾을 수 없음: " + model_cache_path);
        return model_name;
    }
    const std::string snapshots_dir = common::paths::join(model_cache_path, "snapshots");
    if (!common::paths::exists(snapshots_dir)) {
        if (offline_mode) throw common::NotFoundError("스냅샷 디렉토리를 찾을 수 없음: " + snapshots_dir);
        return model_name;
    }
    // 6. Only the newest snapshot counts; listing order breaks ties.
    try {
        auto folders = list_snapshots(snapshots_dir);
        if (!folders.empty()) {
            // Newest first. With times 5, 9, 9 in listing order, the second entry ends up at the
            // front, because the stable sort keeps equal times in their order.
            std::stable_sort(folders.begin(), folders.end(),
                             [](const auto &a, const auto &b) { return a.second > b.second; });
            const std::string latest_snapshot = common::paths::join(snapshots_dir, folders.front().first);
            // If the newest snapshot lacks config.json, older ones are not tried and the lookup
            // falls through to step 7.
            if (common::paths::exists(common::paths::join(latest_snapshot, "config.json"))) {
                docmill::logger().info("✅ 로컬 모델 경로 찾음: " + model_name + " -> " + latest_snapshot);
                return latest_snapshot;
            }
        }
    } catch (const std::exception &e) {
        docmill::logger().warning(std::string("스냅샷 검색 실패: ") + e.what());
    }
    // 7. No usable snapshot.
    if (offline_mode) throw common::NotFoundError("유효한 모델 스냅샷을 찾을 수 없음: " + model_name);
    docmill::logger().warning("⚠️ 로컬 모델 경로를 찾지 못함: " + model_name +
                              " (온라인 시도 가능성 있음)");
    return model_name;
}

}  // namespace docmill::models
