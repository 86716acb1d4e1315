/* What other processes do in a folder while a report job reads it,
 * preloaded into the job (LD_PRELOAD):
 *   CACHE_RACES_VANISH_PREFIX=<p>   a stat of an entry whose name starts with
 *                                   <p> finds it gone, as when another job
 *                                   renamed its temporary file between a
 *                                   folder's listing and the look at it;
 *   CACHE_RACES_HOLD_RENAME=<s>, CACHE_RACES_HOLD_MARKER=<m>
 *                                   a plain rename onto a name ending in <s>
 *                                   creates <m> and blocks until the process
 *                                   is killed (a writer caught between the
 *                                   reservation of a name and its rename). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *base_name(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

static void vanish_if_named(const char *path) {
    const char *prefix = getenv("CACHE_RACES_VANISH_PREFIX");
    if (prefix && *prefix && strncmp(base_name(path), prefix, strlen(prefix)) == 0) unlink(path);
}

int stat(const char *path, struct stat *st) {
    static int (*real)(const char *, struct stat *);
    if (!real) real = (int (*)(const char *, struct stat *))dlsym(RTLD_NEXT, "stat");
    vanish_if_named(path);
    return real(path, st);
}

int stat64(const char *path, struct stat64 *st) {
    static int (*real)(const char *, struct stat64 *);
    if (!real) real = (int (*)(const char *, struct stat64 *))dlsym(RTLD_NEXT, "stat64");
    vanish_if_named(path);
    return real(path, st);
}

int rename(const char *from, const char *to) {
    static int (*real)(const char *, const char *);
    if (!real) real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    const char *suffix = getenv("CACHE_RACES_HOLD_RENAME");
    const char *marker = getenv("CACHE_RACES_HOLD_MARKER");
    size_t len = strlen(to), slen = suffix ? strlen(suffix) : 0;
    if (slen && marker && *marker && len >= slen && strcmp(to + len - slen, suffix) == 0) {
        int fd = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
        for (;;) pause();
    }
    return real(from, to);
}
