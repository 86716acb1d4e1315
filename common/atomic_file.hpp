// Writing a whole file so that readers see either the old file or the new
// one, never a truncated mix: the bytes go to a temporary file in the same
// folder, which is then renamed over the target.
//
// The temporary name has a short fixed length (so any name the file system
// accepts can be written), begins with a prefix derived from the target's
// name, and is locked while its writer lives (common/file_lock's lock and
// registry of held files). A writer killed mid-write leaves its temporary
// behind; the next write of the same name removes such leftovers (those no
// live writer holds, judged by common/file_lock).
#pragma once

#include <string>
#include <string_view>

namespace common::atomic_file {

// Whether the write waits for the disk. A record that others rely on after a
// power cut (a folder's list of its reports, a cache's records) is synced
// before it takes its name, and its folder after; a file that is taken as
// missing when read back empty or cut need not wait.
enum class Sync { none, before_rename };

// Throws common::OSError (NotFoundError when the folder is missing,
// PermissionError when it is not writable) with Python's "[Errno N] ...: 'path'"
// text; no temporary file is left behind on failure.
void write(const std::string &path, std::string_view bytes, Sync sync = Sync::none);

// The prefix every temporary name of `path`'s target begins with (a file
// name, hidden, with no extension a cache pattern looks for).
std::string temporary_prefix(const std::string &path);

}  // namespace common::atomic_file
