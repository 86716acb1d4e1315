// Temporary folders that belong to the process that made them, named
// "<prefix><pid>-XXXXXX" and holding a file "lock" whose write lock (see
// common/file_lock) the maker holds for the folder's whole life. The kernel
// drops that lock however the maker ends, so a later process can tell a
// folder left by a killed one from one in use, where a process id alone
// could not (ids are reused; processes of other containers are not visible).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace common::owned_folder {

// The name of the lock file inside an owned folder.
inline constexpr const char *LOCK_NAME = "lock";

// The maker's process id in an owned folder's name ("<prefix><pid>-XXXXXX");
// none for any other name.
std::optional<pid_t> owner_of(std::string_view name, std::string_view prefix);

// Whether the owned folder at `path` (a real folder of this user, looked at
// as `st`, whose name says `owner`) was left by a process that has ended.
// One without a lock file (its maker died before locking) is judged by its
// owner's id, and only once it is older than a minute: one being made right
// now has none yet. Anything that cannot be told counts as in use.
bool owner_gone(const std::string &path, pid_t owner, const struct stat &st);

}  // namespace common::owned_folder
