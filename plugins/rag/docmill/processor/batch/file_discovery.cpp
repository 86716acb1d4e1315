/*
 * Sorts a path into folder, regular file or other by asking the file system, and removes repeated
 * paths from a list.
 */
#include "plugins/rag/docmill/processor/batch/file_discovery.hpp"

#include <sys/stat.h>

#include <unordered_set>

namespace docmill::batch {

namespace {

// stat follows symbolic links, so a link counts as its target; a broken link or a failed call
// matches no kind.
bool stat_is(const std::string &path, mode_t kind) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return (st.st_mode & S_IFMT) == kind;
}

}  // namespace

ArgumentKind classify_argument(const std::string &path) {
    if (path.empty()) return ArgumentKind::OTHER;
    if (stat_is(path, S_IFDIR)) return ArgumentKind::FOLDER;
    if (stat_is(path, S_IFREG)) return ArgumentKind::FILE;
    return ArgumentKind::OTHER;
}

// Keeps first occurrences in order. Paths are compared as text, so "a" and "./a" both stay.
std::vector<std::string> distinct_paths(const std::vector<std::string> &paths) {
    std::unordered_set<std::string> seen;
    std::vector<std::string> out;
    for (const auto &p : paths)
        if (seen.insert(p).second) out.push_back(p);
    return out;
}

}  // namespace docmill::batch
