/* File-system faults for tests, preloaded into a child process (LD_PRELOAD):
 *   FS_FAULTS_REFUSE_RENAME_FLAGS=1  renameat2 with any flag fails with EINVAL,
 *                                    as on an NFS client or a FUSE file system
 *                                    without rename2;
 *   FS_FAULTS_REFUSE_NAME=<name>     renaming or linking an entry of that name
 *                                    fails with EPERM;
 *   FS_FAULTS_HOLD_UNLINK=<marker>   unlinking an entry whose name starts with
 *                                    FS_FAULTS_HOLD_PREFIX (and is not a
 *                                    ".lock") creates <marker> and blocks until
 *                                    the process is killed;
 *   FS_FAULTS_REFUSE_LINKS=1         linkat fails with EPERM, as on a file
 *                                    system without hard links;
 *   FS_FAULTS_REPLACE_AFTER_LINK=<p> once a link of the entry named
 *                                    FS_FAULTS_REPLACE_ENTRY is made, the file
 *                                    at <p> is renamed over that entry, as an
 *                                    editor saving by rename would (once);
 *                                    with FS_FAULTS_REPLACE_LINK_TO=<name>
 *                                    instead: once a link is made under that
 *                                    name, the file is renamed over the link;
 *   FS_FAULTS_SAVE_FROM=<p>, FS_FAULTS_SAVE_AT=<n>  counting the links,
 *                                    renames and unlinks from the first whose
 *                                    old path is FS_FAULTS_REPLACE_ENTRY, the
 *                                    file at <p> is renamed over that entry
 *                                    just before the n-th of them (once);
 *   FS_FAULTS_CUT_AFTER_COMMIT=1     on a socket that has sent a DELETE, the
 *                                    COMMIT that follows is sent and answered,
 *                                    and the socket is then cut before the
 *                                    answer is read (use without TLS);
 *                                    =sent: cut as soon as the COMMIT is
 *                                    sent, its answer not awaited;
 *   FS_FAULTS_REFUSE_CONNECT_AFTER_CUT=1  after that cut every connect is
 *                                    refused and every send fails.
 * Always: the statements sent to PostgreSQL (Parse and Query messages, over
 * connections without TLS) and the fsync calls are counted, for benchmarks
 * to read with fs_faults_counts() after fs_faults_reset_counts(). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/socket.h>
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

static int save_dir = -1;
static long save_calls;

/* Before a link, rename or unlink: the save of FS_FAULTS_SAVE_FROM lands when its turn comes. */
static void maybe_save(int dirfd, const char *oldpath) {
    const char *from = getenv("FS_FAULTS_SAVE_FROM");
    const char *at = getenv("FS_FAULTS_SAVE_AT");
    const char *entry = getenv("FS_FAULTS_REPLACE_ENTRY");
    if (!from || !*from || !at || !entry || !*entry || save_calls < 0) return;
    if (save_dir < 0) {
        if (strcmp(base_name(oldpath), entry) != 0) return;
        save_dir = dirfd == AT_FDCWD ? open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    }
    if (++save_calls != atol(at)) return;
    save_calls = -1;
    static int (*real_renameat)(int, const char *, int, const char *);
    if (!real_renameat) real_renameat = (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
    real_renameat(AT_FDCWD, from, save_dir, entry);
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
    maybe_save(olddirfd, oldpath);
    if (refused_name(oldpath)) {
        errno = EPERM;
        return -1;
    }
    return real(olddirfd, oldpath, newdirfd, newpath);
}

int linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags) {
    static int (*real)(int, const char *, int, const char *, int);
    static int replaced;
    if (!real) real = (int (*)(int, const char *, int, const char *, int))dlsym(RTLD_NEXT, "linkat");
    const char *refuse = getenv("FS_FAULTS_REFUSE_LINKS");
    maybe_save(olddirfd, oldpath);
    if (refused_name(oldpath) || (refuse && *refuse == '1')) {
        errno = EPERM;
        return -1;
    }
    int r = real(olddirfd, oldpath, newdirfd, newpath, flags);
    const char *replacement = getenv("FS_FAULTS_REPLACE_AFTER_LINK");
    const char *entry = getenv("FS_FAULTS_REPLACE_ENTRY");
    const char *link_to = getenv("FS_FAULTS_REPLACE_LINK_TO");
    const int by_old = entry && strcmp(base_name(oldpath), entry) == 0;
    const int by_new = link_to && *link_to && strcmp(base_name(newpath), link_to) == 0;
    if (r == 0 && replacement && *replacement && (by_old || by_new) && !replaced) {
        static int (*real_renameat)(int, const char *, int, const char *);
        if (!real_renameat) real_renameat = (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
        replaced = 1;
        if (by_new)
            real_renameat(AT_FDCWD, replacement, newdirfd, newpath);
        else
            real_renameat(AT_FDCWD, replacement, olddirfd, oldpath);
    }
    return r;
}

static long statements, fsyncs;

void fs_faults_reset_counts(void) { statements = fsyncs = 0; }
void fs_faults_counts(long *sent_statements, long *fsync_calls) {
    *sent_statements = statements;
    *fsync_calls = fsyncs;
}

int fsync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    ++fsyncs;
    return real(fd);
}

int fdatasync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    ++fsyncs;
    return real(fd);
}

/* Where each socket stands in its message stream: a connection's first
 * message (startup) has no type byte; every later one is a type byte and a
 * length that counts itself. */
struct stream {
    int started;
    unsigned char header[5];
    int have;
    unsigned long skip;
};
static struct stream streams[65536];

static void count_messages(int fd, const unsigned char *buf, size_t len) {
    if (fd < 0 || fd >= (int)(sizeof streams / sizeof streams[0])) return;
    struct stream *s = &streams[fd];
    while (len > 0) {
        if (s->skip > 0) {
            size_t n = len < s->skip ? len : s->skip;
            s->skip -= n;
            buf += n;
            len -= n;
            continue;
        }
        int need = s->started ? 5 : 4;
        while (s->have < need && len > 0) {
            s->header[s->have++] = *buf++;
            --len;
        }
        if (s->have < need) return;
        const unsigned char *l = s->header + (s->started ? 1 : 0);
        unsigned long size = ((unsigned long)l[0] << 24) | ((unsigned long)l[1] << 16) | ((unsigned long)l[2] << 8) | l[3];
        if (s->started && (s->header[0] == 'P' || s->header[0] == 'Q')) ++statements;
        s->skip = size >= 4 ? size - 4 : 0;
        s->have = 0;
        s->started = 1;
    }
}

static int cut_done;
static unsigned char deleting[65536];

static void maybe_cut(int fd, const void *buf, size_t len) {
    const char *cut = getenv("FS_FAULTS_CUT_AFTER_COMMIT");
    if (!cut || (strcmp(cut, "1") != 0 && strcmp(cut, "sent") != 0) || fd < 0 || fd >= (int)sizeof deleting || cut_done) return;
    if (memmem(buf, len, "DELETE FROM document_embeddings", 31)) deleting[fd] = 1;
    if (deleting[fd] == 1 && memmem(buf, len, "COMMIT", 6)) deleting[fd] = 2;
    // The COMMIT runs once its Sync message is sent (maybe in a later write).
    static const char sync[] = {'S', 0, 0, 0, 4};
    if (deleting[fd] != 2 || len < sizeof sync || memcmp((const char *)buf + len - sizeof sync, sync, sizeof sync) != 0)
        return;
    // The answer has arrived (or, "sent", may not have yet), unread: the client never learns it.
    struct pollfd p = {fd, POLLIN, 0};
    if (strcmp(cut, "sent") != 0) poll(&p, 1, 30000);
    char drop[4096];
    while (recv(fd, drop, sizeof drop, MSG_DONTWAIT) > 0) {
    }
    shutdown(fd, SHUT_RDWR);
    cut_done = 1;
    deleting[fd] = 0;
}

ssize_t send(int fd, const void *buf, size_t len, int flags) {
    static ssize_t (*real)(int, const void *, size_t, int);
    if (!real) real = (ssize_t(*)(int, const void *, size_t, int))dlsym(RTLD_NEXT, "send");
    const char *refuse = getenv("FS_FAULTS_REFUSE_CONNECT_AFTER_CUT");
    if (cut_done && refuse && *refuse == '1') {
        // The network is gone for every connection, as it would be.
        shutdown(fd, SHUT_RDWR);
        errno = ECONNRESET;
        return -1;
    }
    ssize_t n = real(fd, buf, len, flags);
    if (n > 0) count_messages(fd, buf, (size_t)n);
    if (n > 0) maybe_cut(fd, buf, (size_t)n);
    return n;
}

int connect(int fd, const struct sockaddr *addr, socklen_t len) {
    static int (*real)(int, const struct sockaddr *, socklen_t);
    if (!real) real = (int (*)(int, const struct sockaddr *, socklen_t))dlsym(RTLD_NEXT, "connect");
    const char *refuse = getenv("FS_FAULTS_REFUSE_CONNECT_AFTER_CUT");
    if (cut_done && refuse && *refuse == '1' && addr && addr->sa_family != AF_UNIX) {
        errno = ECONNREFUSED;
        return -1;
    }
    if (fd >= 0 && fd < (int)(sizeof streams / sizeof streams[0])) memset(&streams[fd], 0, sizeof streams[fd]);
    return real(fd, addr, len);
}

int unlinkat(int dirfd, const char *path, int flags) {
    static int (*real)(int, const char *, int);
    if (!real) real = (int (*)(int, const char *, int))dlsym(RTLD_NEXT, "unlinkat");
    maybe_save(dirfd, path);
    maybe_hold(path);
    return real(dirfd, path, flags);
}

int unlink(const char *path) {
    static int (*real)(const char *);
    if (!real) real = (int (*)(const char *))dlsym(RTLD_NEXT, "unlink");
    maybe_hold(path);
    return real(path);
}
