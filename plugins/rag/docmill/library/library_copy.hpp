// copy_to_rag_docs_path: files and folder trees brought into the documents
// library (the root, or one user's folder of it), with time-stamped names
// where a name is taken. File system only: no Python, no database.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace docmill::library {

struct CopyRequest {
    std::vector<std::string> sources;  // as the caller gave them, in order
    std::string rag_docs_path;         // the documents root as given
    std::optional<std::string> user_id;
    // Copying into the root itself must be asked for: a missing or blank user
    // id alone never selects the whole library.
    bool all_users = false;
};

// Whole seconds since the epoch, read when a name is found taken.
using SecondsClock = std::function<int64_t()>;

// The destination paths of every copy made, in the order made. Throws
// common::ValueError for a user id that names no folder of its own (or none
// without `all_users`), before anything is created; the first file-system
// failure after that (common::OSError) ends the call, copies made before it
// staying in place.
// `origins`, when given, receives for each destination path the index of the
// source it was copied from.
std::vector<std::string> copy_to_rag_docs_path(const CopyRequest &request, const SecondsClock &clock = {},
                                               std::vector<size_t> *origins = nullptr);

}  // namespace docmill::library
