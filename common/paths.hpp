// os.path semantics over POSIX paths, and the checker for path parts that come
// from callers (user ids, project hashes, file names).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::paths {

std::string normpath(std::string_view path);  // posixpath.normpath
std::string abspath(std::string_view path);   // posixpath.abspath (lexical)
std::string join(std::string_view a, std::string_view b);
std::string join(std::initializer_list<std::string_view> parts);
std::string basename(std::string_view path);
std::string dirname(std::string_view path);
// splitext: leading dots of the last part do not start an extension.
std::pair<std::string, std::string> splitext(std::string_view path);
std::string expanduser(std::string_view path);  // "~" from $HOME, "~user" from the password database
std::string home_dir();
bool isabs(std::string_view path);

bool exists(std::string_view path);  // follows links; any error counts as absent
bool isdir(std::string_view path);
bool isfile(std::string_view path);

// One folder's entries in listing order, "." and ".." left out, each with the
// type the listing gives (a DT_* value; DT_UNKNOWN when it gives none).
// nullopt when the folder cannot be listed, `error` then holding its errno (a
// failure partway through the listing counts too).
struct FolderEntry {
    std::string name;
    unsigned char type = 0;
};
std::optional<std::vector<FolderEntry>> list_folder(std::string_view path, int *error = nullptr);

// mkdir -p; a folder that appears meanwhile is fine. Throws common::OSError.
void makedirs(std::string_view path);

// pathlib-style lexical normal form: repeated separators and "." parts dropped,
// ".." kept, no trailing separator.
std::string lexical_normal(std::string_view path);

// One safe path component: non-empty, no "/", no "\\" (a folder separator on
// Windows, where the same names may reach a file system), no NUL, not "." or "..".
bool is_single_component(std::string_view part);
// A name one folder can hold as found on disk: non-empty, no "/", no NUL, not
// "." or "..". Unlike is_single_component a backslash is allowed: it is an
// ordinary character of POSIX file names, and a file so named must stay
// reachable by the operations that work on the entries a folder lists.
bool is_entry_name(std::string_view name);
// A relative path of safe parts (nested folders allowed): not absolute, no ".."
// part, no NUL.
bool is_safe_relative(std::string_view path);

}  // namespace common::paths
