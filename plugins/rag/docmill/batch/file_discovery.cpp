/*
 * Classifies path arguments with stat, gathers files with wanted endings from a folder tree, and
 * drops repeated paths. The walk recurses with one output vector that belongs to the caller and
 * only appends to it, so several walks can share a list. A link to a folder first counts as a
 * folder, which keeps it out of the files, and is then skipped before the descent.
 */
#include "plugins/rag/docmill/batch/file_discovery.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <unordered_set>

#include "common/paths.hpp"

namespace docmill::batch {

namespace {

bool stat_is(const std::string &path, mode_t kind, bool follow) {
    struct stat st {};
    // Without follow, a link is examined itself rather than its target. A failed call, as for a
    // missing path, counts as no match.
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return false;
    return (st.st_mode & S_IFMT) == kind;
}

// scandir's is_dir(): the entry type when the listing gives it, else a stat
// that follows links (a link to a folder counts as a folder here).
bool entry_is_dir(const std::string &folder, const common::paths::FolderEntry &entry) {
    if (entry.type == DT_DIR) return true;
    if (entry.type != DT_LNK && entry.type != DT_UNKNOWN) return false;
    return stat_is(common::paths::join(folder, entry.name), S_IFDIR, true);
}

}  // namespace

ArgumentKind classify_argument(const std::string &path) {
    if (path.empty()) return ArgumentKind::OTHER;
    if (stat_is(path, S_IFDIR, true)) return ArgumentKind::FOLDER;
    if (stat_is(path, S_IFREG, true)) return ArgumentKind::FILE;
    return ArgumentKind::OTHER;
}

bool has_supported_ending(std::string_view name, const std::vector<std::string> &extensions) {
    for (const auto &ext : extensions) {
        if (ext.size() > name.size()) continue;
        std::string_view tail = name.substr(name.size() - ext.size());
        bool same = true;
        for (size_t i = 0; i < ext.size() && same; ++i) {
            // Only the name is lowered, so extensions must be given in lower case: "A.PDF" matches
            // ".pdf", but an extension ".PDF" would match nothing.
            char c = tail[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == ext[i];
        }
        if (same) return true;
    }
    return false;
}

void walk_folder(const std::string &folder, const std::vector<std::string> &extensions, std::vector<std::string> &out) {
    // Held back until the loop ends, so that a folder's own files precede those of its subfolders.
    std::vector<std::string> subfolders;
    auto entries = common::paths::list_folder(folder);
    if (!entries) return;
    for (const auto &entry : *entries) {
        if (entry_is_dir(folder, entry)) {
            subfolders.push_back(entry.name);
        } else if (has_supported_ending(entry.name, extensions)) {
            out.push_back(common::paths::abspath(common::paths::join(folder, entry.name)));
        }
    }
    for (const auto &name : subfolders) {
        std::string path = common::paths::join(folder, name);
        // Entering links could make the recursion loop when one points to a parent folder.
        if (stat_is(path, S_IFLNK, false)) continue;
        walk_folder(path, extensions, out);
    }
}

std::vector<std::string> distinct_paths(const std::vector<std::string> &paths) {
    std::unordered_set<std::string> seen;
    std::vector<std::string> out;
    // Paths are compared as text, so two spellings of one file both stay.
    for (const auto &p : paths)
        if (seen.insert(p).second) out.push_back(p);
    return out;
}

}  // namespace docmill::batch
