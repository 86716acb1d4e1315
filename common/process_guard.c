/* The guard of a child process (see common/process.hpp): started by the runner
 * as a spawn starts a program, it runs one program in its own process group and
 * reports the program's end as its own.
 *
 *   docmill-process-guard <cwd or ""> <program> [argument...]
 *
 * Descriptors on entry: 0 the program's standard input, 1 and 2 its output
 * pipes, 3 the guard's end of a socket pair whose other end only the starting
 * process holds (it ends, or is shut, when that process ends or asks the run
 * to end), 4 the start report: GUARD_RUNNING once the guard runs, then, when
 * the program cannot start, the errno of its chdir or exec (or of the guard's
 * own start); the report ends once the program runs (or has failed to).
 *
 * As it exits, the guard sends its end report back on 3: the program's wait
 * status and whether it ended everything the program started. A starting
 * process that cannot wait for the guard (it ignores SIGCHLD, so the kernel
 * reaps its children) learns the run's end from it all the same.
 *
 * The guard keeps the output pipes open until it ends, so their end tells the
 * starting process that the run is over (one wake-up, not two).
 *
 * The guard is the subreaper of everything the program starts. When the
 * program ends, or the starting process ends or asks to end the run (the pipe
 * on 3 ends, or SIGTERM), it kills its whole group and every descendant, in
 * the group or out of it (a process that called setsid), reaps them until
 * none is left, and exits as the program did. So a program's end is the run's:
 * nothing it left behind holds the output pipes or runs on. It signals no
 * process but its own descendants: a descendant in a group that holds any
 * other process (the starting process's own, which a descendant may join) is
 * ended by its id, and only a group of descendants alone as a whole. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { LIFE_FD = 3, REPORT_FD = 4, GUARD_RUNNING = -1 };

static void close_from(int first) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, first, ~0U, 0) == 0) return;
#endif
    struct rlimit limit;
    rlim_t last = 65536;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        last = limit.rlim_cur < (1 << 20) ? limit.rlim_cur : (1 << 20);
    for (rlim_t fd = (rlim_t)first; fd < last; ++fd) close((int)fd);
}

static void write_int(int fd, int value) {
    ssize_t got;
    do {
        got = write(fd, &value, sizeof value);
    } while (got < 0 && errno == EINTR);
}

/* ---- descendants, from /proc ---------------------------------------------- */

struct proc_entry {
    pid_t pid, ppid, pgrp;
};

/* Every process of the system with its parent and group; n set. NULL when
 * /proc cannot be read. */
static struct proc_entry *read_processes(size_t *n) {
    DIR *d = opendir("/proc");
    if (!d) return NULL;
    size_t cap = 256, len = 0;
    struct proc_entry *all = malloc(cap * sizeof *all);
    struct dirent *e;
    while (all && (e = readdir(d)) != NULL) {
        char *end = NULL;
        long pid = strtol(e->d_name, &end, 10);
        if (!end || *end || pid <= 0) continue;
        char path[64], buf[512];
        snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ssize_t got = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (got <= 0) continue;
        buf[got] = 0;
        /* pid (comm) state ppid pgrp ...: comm may hold spaces and parentheses. */
        char *close_paren = strrchr(buf, ')');
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (!close_paren || sscanf(close_paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
        if (len == cap) {
            struct proc_entry *more = realloc(all, 2 * cap * sizeof *all);
            if (!more) break;
            all = more;
            cap *= 2;
        }
        all[len++] = (struct proc_entry){(pid_t)pid, (pid_t)ppid, (pid_t)pgrp};
    }
    closedir(d);
    *n = len;
    return all;
}

/* Whether every process of `group` is one of the guard's descendants. */
static int group_is_mine(const struct proc_entry *all, const char *mine, size_t n, pid_t group) {
    for (size_t i = 0; i < n; ++i)
        if (all[i].pgrp == group && !mine[i]) return 0;
    return 1;
}

/* The process that started the guard (its parent at the start). */
static pid_t starter = -1;

/* Kills the guard's descendants; returns how many were signalled, -1 when
 * /proc cannot be read. */
static int kill_descendants(void) {
    size_t n = 0;
    struct proc_entry *all = read_processes(&n);
    if (!all) return -1;
    const pid_t self = getpid(), group = getpgrp(), starter_group = getpgid(starter);
    char *mine = calloc(n ? n : 1, 1);
    if (!mine) {
        free(all);
        return -1;
    }
    /* Descendants by closure over the parent links (a snapshot: what is
     * started meanwhile is found by the next round). */
    for (int grown = 1; grown;) {
        grown = 0;
        for (size_t i = 0; i < n; ++i) {
            if (mine[i] || all[i].pid == self) continue;
            int parent_is_mine = all[i].ppid == self;
            for (size_t j = 0; !parent_is_mine && j < n; ++j) parent_is_mine = mine[j] && all[j].pid == all[i].ppid;
            if (parent_is_mine) mine[i] = grown = 1;
        }
    }
    int killed = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!mine[i]) continue;
        /* A process that left the group leads or belongs to a group of its own
         * descendants: that group goes with it, what it starts meanwhile too.
         * A group that holds another process (the starter's, joined) is no
         * group of its own: it is left to its own, and the process goes alone. */
        const pid_t its_group = all[i].pgrp;
        if (its_group != group && its_group > 0 && its_group != starter_group && group_is_mine(all, mine, n, its_group))
            kill(-its_group, SIGKILL);
        kill(all[i].pid, SIGKILL);
        ++killed;
    }
    free(mine);
    free(all);
    return killed;
}

/* ---- the end -------------------------------------------------------------- */

static pid_t program = -1;
static int program_status = -1; /* -1: not reaped yet */

/* Reaps every child that has ended (the program, and the orphans this guard
 * adopted as their subreaper); returns whether any child is left. */
static int reap_ended(void) {
    for (;;) {
        int status = 0;
        pid_t done = waitpid(-1, &status, WNOHANG);
        if (done > 0) {
            if (done == program) program_status = status;
            continue;
        }
        if (done < 0 && errno == EINTR) continue;
        return done == 0; /* 0: children left, none ended; -1 ECHILD: none left */
    }
}

/* The program's end as the guard's own: its exit status, or its signal (with
 * no core file of the guard's); the end report says the same and whether
 * everything the program started has ended (`all_ended`). */
static void exit_as(int status, int all_ended) {
    if (status < 0 || !(WIFEXITED(status) || WIFSIGNALED(status))) status = SIGKILL; /* as killed by SIGKILL */
    const int report[2] = {status, all_ended};
    ssize_t sent;
    do {
        sent = send(LIFE_FD, report, sizeof report, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
    const int sig = WTERMSIG(status);
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, NULL);
    kill(getpid(), sig);
    _exit(128 + sig);
}

/* Ends every descendant and reaps them until none is left; then exits as the
 * program ended. */
static void end_everything(void) {
    long pause_ns = 1000 * 1000;
    for (;;) {
        if (kill_descendants() < 0) {
            /* Without /proc only the group can be reached. Once the program
             * has ended, the guard exits as it did and its end report leaves
             * the group to the starter (which ends it whenever the report does
             * not say all has ended); otherwise the guard goes with the group. */
            if (program_status >= 0) exit_as(program_status, 0);
            kill(0, SIGKILL);
        }
        if (!reap_ended()) break;
        /* Those signalled take a moment to end; their orphans come to this
         * guard and are found by the next round. */
        struct timespec pause = {0, pause_ns};
        nanosleep(&pause, NULL);
        /* One that cannot end yet (held in the kernel) is looked at less and
         * less often. */
        if (pause_ns < 100 * 1000 * 1000) pause_ns *= 2;
    }
    exit_as(program_status, 1);
}

int main(int argc, char **argv) {
    if (argc < 3) return 127;
    const char *cwd = argv[1][0] ? argv[1] : NULL;
    close_from(REPORT_FD + 1);

    /* The report goes to a starting process that may be gone: a write there
     * fails, it never ends the guard. */
    signal(SIGPIPE, SIG_IGN);
    /* Its children are its to wait for, whatever the starter does with its own. */
    signal(SIGCHLD, SIG_DFL);
    starter = getppid();
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    sigaddset(&watched, SIGTERM);
    sigprocmask(SIG_BLOCK, &watched, NULL);
    const int signals = signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);

    /* The report closes with the program's exec: the program writes to it
     * only when its chdir or exec fails. */
    if (fcntl(REPORT_FD, F_SETFD, FD_CLOEXEC) != 0) {
        write_int(REPORT_FD, errno);
        return 127;
    }
    write_int(REPORT_FD, GUARD_RUNNING);
    program = fork();
    if (program < 0) {
        write_int(REPORT_FD, errno);
        return 127;
    }
    if (program == 0) {
        /* The program starts with the dispositions the guard was started
         * with and, as a fresh program expects, nothing held back: not the
         * SIGTERM the starter held until the guard watches it, nor what the
         * starting thread held. */
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, NULL);
        close(LIFE_FD);
        if (signals >= 0) close(signals);
        if (cwd && chdir(cwd) != 0) {
            write_int(REPORT_FD, errno);
            _exit(127);
        }
        execve(argv[2], argv + 2, environ);
        write_int(REPORT_FD, errno);
        _exit(127);
    }
    close(REPORT_FD);

    for (;;) {
        struct pollfd fds[2] = {{LIFE_FD, POLLIN, 0}, {signals, POLLIN, 0}};
        /* Without a signal descriptor the children are looked at every 20 ms. */
        const int n = poll(fds, 2, signals >= 0 ? -1 : 20);
        if (n < 0 && errno != EINTR) break;
        /* Nothing is ever written to the pipe on 3: it wakes only when the
         * starting process has ended or closed it to end the run. */
        if (n > 0 && fds[0].revents != 0) end_everything();
        if (n > 0 && signals >= 0 && fds[1].revents != 0) {
            struct signalfd_siginfo info;
            while (read(signals, &info, sizeof info) == (ssize_t)sizeof info)
                if (info.ssi_signo == SIGTERM) end_everything();
        }
        const int children_left = reap_ended();
        if (program_status >= 0) {
            /* Every descendant still running has an ancestor among this
             * guard's children (orphans come to it): with none left, there is
             * nothing to look for. */
            if (children_left) end_everything();
            exit_as(program_status, 1);
        }
    }
    end_everything();
    return 127;
}
