// What a save keeps of a file it gave a final name, to tell at a later save,
// with nothing of the file held open meanwhile, whether the name still leads
// to that very file as it was left.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace plancraft::output {

// A file system may give a deleted file's inode number to the next file made
// (ext4 gives the lowest free one), so device and inode number alone do not
// tell the file placed from a later one on its number. The generation does,
// where the file system gives one (a later file on the number gets another).
// The change time (in nanoseconds where the file system keeps them) and the
// size are kept too, and are all that tell them apart where no generation is
// given: a later file got its own change time when it was made or renamed to
// the name. A file changed since it was placed (written, its mode changed,
// renamed) no longer passes for it either: it is another's file now.
struct PlacedFile {
    uint64_t device = 0, inode = 0;
    int64_t size = 0, change_sec = 0, change_nsec = 0;
    std::optional<uint64_t> generation;
};

// A written file on its way to its final name, opened (never read or
// written) under its temporary name: what placed() takes is of that file,
// whatever another process renamed to the name since. The descriptor goes
// with the object, at the end of the save.
class PlacingFile {
  public:
    PlacingFile() = default;
    explicit PlacingFile(const std::string &temporary);
    ~PlacingFile();
    PlacingFile(PlacingFile &&other) noexcept;
    PlacingFile &operator=(PlacingFile &&other) noexcept;
    PlacingFile(const PlacingFile &) = delete;
    PlacingFile &operator=(const PlacingFile &) = delete;

    // The file as it is now, to be taken once it has its final name (the
    // rename set its change time); nullopt where it could not be opened, or
    // is gone: nothing is then to be kept of it.
    std::optional<PlacedFile> placed() const;

  private:
    int fd_ = -1;
    bool readable_ = false;  // opened for reading, so its generation can be asked
};

// Whether `path` leads to `file`, unchanged since it was placed. A file whose
// generation was kept is opened (read-only, not read) to ask for it again.
bool placed_at(const PlacedFile &file, const std::string &path);

// For tests: the file system's generation taken as refused, as where none is
// given (NFS, FUSE, tmpfs).
void refuse_generation_for_tests(bool refused);

}  // namespace plancraft::output
