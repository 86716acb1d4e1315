// Finding the files a batch run ingests: what an argument names, the walk of
// a folder (os.walk without following links), the extension test by name
// ending, and the reduction to distinct paths. File system and text only: no
// Python, no database.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace docmill::batch {

enum class ArgumentKind { FOLDER, FILE, OTHER };

// os.path.isdir, then os.path.isfile (both follow links); anything else,
// missing paths and the empty text included, is OTHER.
ArgumentKind classify_argument(const std::string &path);

// The name, lower-cased (ASCII letters: every listed extension is ASCII), ends
// with one of `extensions`. A name that is nothing but an extension passes.
bool has_supported_ending(std::string_view name, const std::vector<std::string> &extensions);

// Walks `folder` and every folder below it, files of a folder before its
// subfolders, in listing order. Hidden folders are entered; links to folders
// are neither entered nor taken as files; a folder that cannot be listed is
// passed over. Every other entry whose name passes the test is appended as
// abspath(join(walked folder, name)).
void walk_folder(const std::string &folder, const std::vector<std::string> &extensions, std::vector<std::string> &out);

// The distinct texts of `paths`, in the order of their first appearance.
std::vector<std::string> distinct_paths(const std::vector<std::string> &paths);

}  // namespace docmill::batch
