/* File-system faults for tests, preloaded into a child process (LD_PRELOAD):
 *   FS_FAULTS_REFUSE_RENAME_FLAGS=1  renameat2 with any flag fails with EINVAL,
 *                                    as on an NFS client or a FUSE file system
 *                                    without rename2;
 *   FS_FAULTS_REFUSE_NAME=<name>     renaming or linking an entry of that name
 *                                    fails with EPERM;
 *   FS_FAULTS_HOLD_UNLINK=<marker>   unlinking an entry whose name starts with
 *                                    FS_FAULTS_HOLD_PREFIX (and is not a
 *                                    ".lock") creates <marker> and blocks until
 *                                    the process is killed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char *base_name(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

static int refused_name(const char *path) {
    const char *name = getenv("FS_FAULTS_REFUSE_NAME");
    return name && *name && strcmp(base_name(path), name) == 0;
}

static void maybe_hold(const char *path) {
    const char *marker = getenv("FS_FAULTS_HOLD_UNLINK");
    const char *prefix = getenv("FS_FAULTS_HOLD_PREFIX");
    if (!marker || !*marker || !prefix || !*prefix) return;
    const char *name = base_name(path);
    size_t len = strlen(name);
    if (strncmp(name, prefix, strlen(prefix)) != 0) return;
    if (len >= 5 && strcmp(name + len - 5, ".lock") == 0) return;
    int fd = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    for (;;) pause();
}

int renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, unsigned int flags) {
    static int (*real)(int, const char *, int, const char *, unsigned int);
    if (!real) real = (int (*)(int, const char *, int, const char *, unsigned int))dlsym(RTLD_NEXT, "renameat2");
    const char *refuse = getenv("FS_FAULTS_REFUSE_RENAME_FLAGS");
    if (flags != 0 && refuse && *refuse == '1') {
        errno = EINVAL;
        return -1;
    }
    if (refused_name(oldpath)) {
        errno = EPERM;
        return -1;
    }
    return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

int renameat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath) {
    static int (*real)(int, const char *, int, const char *);
    if (!real) real = (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
    if (refused_name(oldpath)) {
        errno = EPERM;
        return -1;
    }
    return real(olddirfd, oldpath, newdirfd, newpath);
}

int linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags) {
    static int (*real)(int, const char *, int, const char *, int);
    if (!real) real = (int (*)(int, const char *, int, const char *, int))dlsym(RTLD_NEXT, "linkat");
    if (refused_name(oldpath)) {
        errno = EPERM;
        return -1;
    }
    return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

int unlinkat(int dirfd, const char *path, int flags) {
    static int (*real)(int, const char *, int);
    if (!real) real = (int (*)(int, const char *, int))dlsym(RTLD_NEXT, "unlinkat");
    maybe_hold(path);
    return real(dirfd, path, flags);
}

int unlink(const char *path) {
    static int (*real)(const char *);
    if (!real) real = (int (*)(const char *))dlsym(RTLD_NEXT, "unlink");
    maybe_hold(path);
    return real(path);
}
