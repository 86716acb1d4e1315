/* Counts the entries a process reads of one folder, preloaded into a child
 * process (LD_PRELOAD):
 *   FOLDER_READS_PATH=<folder>  the folder whose listings are counted (by
 *                               device and inode, whatever path opened it)
 *   FOLDER_READS_OUT=<file>     written at exit: the number of entries that
 *                               readdir handed out of that folder ("." and
 *                               ".." included), then a line each time a
 *                               listing of it began when FOLDER_READS_TRACE
 *                               is set, with the call stack that began it. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static dev_t watched_dev;
static ino_t watched_ino;
static int watching = -1;
static unsigned long entries;
static DIR *last_dir;

static int watched(DIR *dir) {
    if (watching < 0) {
        const char *path = getenv("FOLDER_READS_PATH");
        struct stat st;
        watching = path && *path && stat(path, &st) == 0;
        if (watching) {
            watched_dev = st.st_dev;
            watched_ino = st.st_ino;
        }
    }
    struct stat st;
    return watching && fstat(dirfd(dir), &st) == 0 && st.st_dev == watched_dev && st.st_ino == watched_ino;
}

static void trace_listing(void) {
    const char *out = getenv("FOLDER_READS_OUT");
    if (!getenv("FOLDER_READS_TRACE") || !out) return;
    char name[4096];
    snprintf(name, sizeof name, "%s.trace", out);
    int fd = open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    void *frames[32];
    int n = backtrace(frames, 32);
    backtrace_symbols_fd(frames, n, fd);
    (void)!write(fd, "--\n", 3);
    close(fd);
}

static void count(DIR *dir) {
    if (!watched(dir)) return;
    if (dir != last_dir) trace_listing();
    last_dir = dir;
    ++entries;
}

/* Programs built with 64-bit file offsets call readdir64; both are counted. */
struct dirent *readdir(DIR *dir) {
    static struct dirent *(*real)(DIR *);
    if (!real) real = (struct dirent * (*)(DIR *)) dlsym(RTLD_NEXT, "readdir");
    struct dirent *e = real(dir);
    if (e) count(dir);
    return e;
}

struct dirent64 *readdir64(DIR *dir) {
    static struct dirent64 *(*real)(DIR *);
    if (!real) real = (struct dirent64 * (*)(DIR *)) dlsym(RTLD_NEXT, "readdir64");
    struct dirent64 *e = real(dir);
    if (e) count(dir);
    return e;
}

int closedir(DIR *dir) {
    static int (*real)(DIR *);
    if (!real) real = (int (*)(DIR *))dlsym(RTLD_NEXT, "closedir");
    if (dir == last_dir) last_dir = NULL;
    return real(dir);
}

__attribute__((destructor)) static void report(void) {
    const char *out = getenv("FOLDER_READS_OUT");
    if (!out || watching <= 0) return;
    FILE *f = fopen(out, "w");
    if (!f) return;
    fprintf(f, "%lu\n", entries);
    fclose(f);
}
