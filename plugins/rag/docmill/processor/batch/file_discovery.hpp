// Finding the files a batch run ingests: what an argument names and the
// reduction to distinct paths. The walk of a folder and the test of a name's
// ending are common/file_tree.hpp's. File system and text only: no Python, no
// database.
#pragma once

#include <string>
#include <vector>

namespace docmill::batch {

enum class ArgumentKind { FOLDER, FILE, OTHER };

// os.path.isdir, then os.path.isfile (both follow links); anything else,
// missing paths and the empty text included, is OTHER.
ArgumentKind classify_argument(const std::string &path);

// The distinct texts of `paths`, in the order of their first appearance.
std::vector<std::string> distinct_paths(const std::vector<std::string> &paths);

}  // namespace docmill::batch
