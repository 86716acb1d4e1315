// The file a writer read a document from. A removal sets the file aside
// (renames it) before it takes the document's locks, so a writer that holds
// them commits the document's version only while that same file is still in
// place under its name: otherwise the rows would stand for a file that is
// gone, and a removal that answered "deleted" would have been wrong.
#pragma once

#include <cstdint>
#include <string>

namespace docmill::store {

struct ReadFile {
    std::string path;  // as the writer opened it
    bool found = false;
    uint64_t device = 0, inode = 0;
};

// The file at `path` now (through links, as reading it goes).
ReadFile read_file_identity(const std::string &path);

// Whether the file at `file.path` is the one read: the same device and
// inode, still under that name.
bool file_in_place(const ReadFile &file);
// The error of a writer that found its file gone or replaced.
std::string file_gone_message();
// Throws common::RuntimeError(file_gone_message()) unless file_in_place(file).
void require_file_in_place(const ReadFile &file);

}  // namespace docmill::store
