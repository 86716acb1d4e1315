// The file a writer read a document from. A removal sets the file aside
// (renames it) before it takes the document's locks, so a writer that holds
// them commits the document's version only while that same file is still in
// place under its name: otherwise the rows would stand for a file that is
// gone, and a removal that answered "deleted" would have been wrong.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace docmill::store {

// The opened file, closed when the last copy of its ReadFile goes. Holding it
// keeps its inode from being freed, so no file made later under the name can
// be given its number.
class HeldFile;

struct ReadFile {
    std::string path;  // as the writer opened it
    bool found = false;
    uint64_t device = 0, inode = 0;
    std::shared_ptr<const HeldFile> held;  // null only when the process had no descriptor left
    // For a file that could not be held: its change time and size as read.
    int64_t change_sec = 0, change_nsec = 0, size = 0;
};

// The file at `path` now (through links, as reading it goes), opened and held.
ReadFile read_file_identity(const std::string &path);

// Whether the file at `file.path` is the one read and held: a file of the
// same device and change time that is still linked, with the same inode
// number, or, where a look-up by name may give a new number for the same
// file (CIFS noserverino, vfat, FUSE without use_ino), with the same
// modification time and size. A file replaced since (a save by rename, a
// removal and a new file) was given another change time and left the held
// one unlinked or renamed. A file that could not be held (no descriptor left
// to the process) is judged by its device, inode number, change time and
// size: there a file written since is refused too.
bool file_in_place(const ReadFile &file);
// The error of a writer that found its file gone or replaced.
std::string file_gone_message();
// Throws common::RuntimeError(file_gone_message()) unless file_in_place(file).
void require_file_in_place(const ReadFile &file);

}  // namespace docmill::store
