/* A slow exec for tests, preloaded into a process (LD_PRELOAD): an execve of
 * the path SLOW_EXEC_PATH first writes the caller's process id into the file
 * SLOW_EXEC_MARKER and then waits SLOW_EXEC_SECONDS (default 3) before it goes
 * on, as an exec from a mount that stopped answering would; it makes the file
 * <SLOW_EXEC_MARKER>.done just before the exec itself. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void write_marker(const char *path) {
    char tmp[4096];
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    char line[32];
    int len = snprintf(line, sizeof line, "%d\n", (int)getpid());
    ssize_t ignored = write(fd, line, (size_t)len);
    (void)ignored;
    close(fd);
    rename(tmp, path);
}

int execve(const char *path, char *const argv[], char *const envp[]) {
    static int (*real)(const char *, char *const[], char *const[]);
    if (!real) real = (int (*)(const char *, char *const[], char *const[]))dlsym(RTLD_NEXT, "execve");
    const char *slow = getenv("SLOW_EXEC_PATH");
    if (slow && path && strcmp(slow, path) == 0) {
        const char *marker = getenv("SLOW_EXEC_MARKER");
        if (marker && *marker) write_marker(marker);
        const char *seconds = getenv("SLOW_EXEC_SECONDS");
        struct timespec wait = {seconds ? atoi(seconds) : 3, 0};
        while (nanosleep(&wait, &wait) != 0) {
        }
        if (marker && *marker) {
            char done[4096];
            snprintf(done, sizeof done, "%s.done", marker);
            write_marker(done);
        }
    }
    return real(path, argv, envp);
}
