/* A second mount of a folder that is another device but passes the inode
 * numbers through, as a FUSE mirror does, preloaded into a child process
 * (LD_PRELOAD):
 *   MIRROR_DEVICE_PATH=<path>  every look-up by name (stat, lstat, fstatat and
 *                              statx with a name) of <path> or of a path below
 *                              it reports a device number of its own; inode
 *                              numbers, sizes and times stay the folder's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

static int mirrored(int dirfd, const char *path, int flags) {
    const char *mirror = getenv("MIRROR_DEVICE_PATH");
    if (!mirror || !*mirror || !path || !*path || (flags & AT_EMPTY_PATH)) return 0;
    if (path[0] != '/' && dirfd != AT_FDCWD) return 0;
    size_t n = strlen(mirror);
    return strncmp(path, mirror, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

/* Far from any number the machine gives. */
#define MIRROR_MAJOR 4000u

int fstatat(int dirfd, const char *path, struct stat *st, int flags) {
    static int (*real)(int, const char *, struct stat *, int);
    if (!real) real = (int (*)(int, const char *, struct stat *, int))dlsym(RTLD_NEXT, "fstatat");
    int rc = real(dirfd, path, st, flags);
    if (rc == 0 && mirrored(dirfd, path, flags)) st->st_dev = makedev(MIRROR_MAJOR, minor(st->st_dev));
    return rc;
}

#include "stat_by_name.h"

int statx(int dirfd, const char *path, int flags, unsigned int mask, struct statx *stx) {
    static int (*real)(int, const char *, int, unsigned int, struct statx *);
    if (!real) real = (int (*)(int, const char *, int, unsigned int, struct statx *))dlsym(RTLD_NEXT, "statx");
    int rc = real(dirfd, path, flags, mask, stx);
    if (rc == 0 && mirrored(dirfd, path, flags)) stx->stx_dev_major = MIRROR_MAJOR;
    return rc;
}
