/* The look-ups of a file by name, each through the shim's fstatat, for the
 * preloads that change what such a look-up reports. A shim defines fstatat
 * and statx and includes this after them. */
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

/* On 64-bit Linux a stat64 is a stat. */
int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags) {
    return fstatat(dirfd, path, (struct stat *)st, flags);
}
int stat(const char *path, struct stat *st) { return fstatat(AT_FDCWD, path, st, 0); }
int stat64(const char *path, struct stat64 *st) { return fstatat64(AT_FDCWD, path, st, 0); }
int lstat(const char *path, struct stat *st) { return fstatat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW); }
int lstat64(const char *path, struct stat64 *st) { return fstatat64(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW); }
