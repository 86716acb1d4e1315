// What a save keeps of a file it gave a final name, to tell at a later save,
// with nothing of the file held open meanwhile, whether the name still leads
// to that very file as it was left.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace plancraft::output {

// A file is the one placed while what only a new file or a write changes is
// as the save left it: its device and inode number, its birth time and the
// file system's generation where they are given, its size and its
// modification time. A file system may give a deleted file's inode number
// to the next file made (ext4 gives the lowest free one): a later file on
// the number has another generation and birth time, and where neither is
// given, its own modification time (it was written after the placed one).
// The change time is not kept: the kernel moves it on every change of what
// the inode records (a hard link made or dropped, a mode or an attribute
// set, the times put back, a rename), none of which makes it another file.
// A file written into is another one: a write moves its modification time.
struct PlacedFile {
    uint64_t device = 0, inode = 0;
    int64_t size = 0, modify_sec = 0, modify_nsec = 0;
    std::optional<std::pair<int64_t, uint32_t>> birth;  // seconds and nanoseconds
    std::optional<uint64_t> generation;
};

// A written file on its way to its final name, opened (as a path only, so
// never read and never a FIFO's or a device's open) under its temporary
// name: what placed() takes is of that file, whatever another process
// renamed to the name since. The descriptor goes with the object, at the
// end of the save.
class PlacingFile {
  public:
    PlacingFile() = default;
    explicit PlacingFile(const std::string &temporary);
    ~PlacingFile();
    PlacingFile(PlacingFile &&other) noexcept;
    PlacingFile &operator=(PlacingFile &&other) noexcept;
    PlacingFile(const PlacingFile &) = delete;
    PlacingFile &operator=(const PlacingFile &) = delete;

    // The file as it is now, to be taken once it has its final name; nullopt
    // where it could not be opened, is not a regular file, or is gone:
    // nothing is then to be kept of it.
    std::optional<PlacedFile> placed() const;

  private:
    int fd_ = -1;
    std::optional<uint64_t> generation_;  // asked once: it stays for the inode's life
};

// Whether `path` leads to `file`, unwritten since it was placed. Where a
// generation was kept and the file now there looks like the placed one, it
// is opened for reading a moment to ask for it again; where it cannot be
// asked now (the file's mode no longer lets it be read), the rest decides.
bool placed_at(const PlacedFile &file, const std::string &path);

// For tests: the file system's generation taken as refused, as where none is
// given (NFS, FUSE, tmpfs).
void refuse_generation_for_tests(bool refused);

}  // namespace plancraft::output
