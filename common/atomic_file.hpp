// Writing a whole file so that readers see either the old file or the new
// one, never a truncated mix: the bytes go to a temporary file in the same
// folder, which is then renamed over the target.
#pragma once

#include <string>
#include <string_view>

namespace common::atomic_file {

// Throws common::OSError (NotFoundError when the folder is missing,
// PermissionError when it is not writable) with Python's "[Errno N] ...: 'path'"
// text; no temporary file is left behind on failure.
void write(const std::string &path, std::string_view bytes);

}  // namespace common::atomic_file
