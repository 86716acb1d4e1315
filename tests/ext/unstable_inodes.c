/* Inode numbers that are not stable, as on a CIFS mount with noserverino, on
 * vfat or on FUSE without use_ino, preloaded into a child process (LD_PRELOAD):
 *   UNSTABLE_INODES_PATH=<path>  every look-up of <path> by name (stat, lstat,
 *                                fstatat and statx with a name) reports an
 *                                inode number of its own, as a look-up after
 *                                the inode left the cache does there; fstat of
 *                                a descriptor keeps the number it was opened
 *                                with. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static unsigned long long lookups;

static int unstable(int dirfd, const char *path, int flags) {
    const char *watched = getenv("UNSTABLE_INODES_PATH");
    if (!watched || !*watched || !path || !*path || (flags & AT_EMPTY_PATH)) return 0;
    if (path[0] != '/' && dirfd != AT_FDCWD) return 0;
    return strcmp(path, watched) == 0;
}

/* Far from any number the file system gives, and a new one each time. */
static unsigned long long next_number(void) { return (1ULL << 40) + __atomic_add_fetch(&lookups, 1, __ATOMIC_SEQ_CST); }

int fstatat(int dirfd, const char *path, struct stat *st, int flags) {
    static int (*real)(int, const char *, struct stat *, int);
    if (!real) real = (int (*)(int, const char *, struct stat *, int))dlsym(RTLD_NEXT, "fstatat");
    int rc = real(dirfd, path, st, flags);
    if (rc == 0 && unstable(dirfd, path, flags)) st->st_ino = next_number();
    return rc;
}

#include "stat_by_name.h"

int statx(int dirfd, const char *path, int flags, unsigned int mask, struct statx *stx) {
    static int (*real)(int, const char *, int, unsigned int, struct statx *);
    if (!real) real = (int (*)(int, const char *, int, unsigned int, struct statx *))dlsym(RTLD_NEXT, "statx");
    int rc = real(dirfd, path, flags, mask, stx);
    if (rc == 0 && unstable(dirfd, path, flags)) stx->stx_ino = next_number();
    return rc;
}
