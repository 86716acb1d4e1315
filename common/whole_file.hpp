// Reading a whole file into memory through one descriptor: the open, a look at
// what was opened, then read() to the end of the file. A file that grows or
// shrinks meanwhile gives what the reads gave, and a file whose size reads as
// zero (those of /proc) is read to its end all the same.
//
// A failure is an errno, so each caller can word it as its own messages say;
// `read` words it as Python's open(path, "rb").read() does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace common::whole_file {

struct ReadOptions {
    // A larger file (by its size when opened) fails with EFBIG, unread.
    uint64_t max_bytes = UINT64_MAX;
    // Anything but a regular file or a folder (a pipe, a device) fails with
    // ENODEV, and the open does not wait for a pipe's writer.
    bool regular_only = false;
};

// The bytes of the file at `path` (links followed), or nullopt with `*error`
// holding the errno of the step that failed: the open's or a read's, EISDIR
// for a folder, EFBIG and ENODEV as the options say.
std::optional<std::string> try_read(const std::string &path, int *error, const ReadOptions &options = {});

// The same, throwing on failure as common::throw_os_error does.
std::string read(const std::string &path, const ReadOptions &options = {});

}  // namespace common::whole_file
