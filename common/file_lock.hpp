// Whole-file write locks that tell whether their holder still runs. An
// open-file-description lock stands against every other open of the file,
// the holder's own process included, and no other descriptor closing drops
// it; where a file system refuses those, a classic process lock stands in.
// The kernel (or the NFS server) drops either when the holder ends, however
// it ends.
#pragma once

#include <optional>

namespace common::file_lock {

// Takes the lock on the open file without waiting: 0, or the errno (EAGAIN
// or EACCES while another holds it).
int try_lock(int fd);

// Whether another holds the lock on the open file (opened for reading is
// enough); nullopt when that cannot be told.
std::optional<bool> held_elsewhere(int fd);

}  // namespace common::file_lock
