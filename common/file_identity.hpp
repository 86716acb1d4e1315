// What tells one file from another whatever it is named (device and inode),
// and the random tags that private names of this system end with.
#pragma once

#include <sys/stat.h>

#include <string>

namespace common {

// Whether the two looks are at one file: same device, same inode.
inline bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// 16 lower-case hex digits from a per-thread generator seeded at random: a
// name nobody else makes, not a secret.
std::string random_tag();

}  // namespace common
