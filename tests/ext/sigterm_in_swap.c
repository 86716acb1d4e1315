/* A SIGTERM that arrives exactly while an entry point puts the host's SIGTERM
 * handler back, preloaded into a process (LD_PRELOAD) that stands for a host:
 * sigterm_in_swap_install_host_handler() installs, from C, a handler that only
 * counts its calls (sigterm_in_swap_host_calls()); once
 * sigterm_in_swap_arm() was called, the next sigaction that sets SIGTERM to
 * its default action (Python's record put back, just before the host's
 * handler is) is followed at once by a SIGTERM to the whole process. Only the
 * process that armed it is armed: a child it forks is not. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

static volatile sig_atomic_t host_calls;
static volatile pid_t armed_in;

static int real_sigaction(int signum, const struct sigaction *act, struct sigaction *old) {
    static int (*real)(int, const struct sigaction *, struct sigaction *);
    if (!real) real = (int (*)(int, const struct sigaction *, struct sigaction *))dlsym(RTLD_NEXT, "sigaction");
    return real(signum, act, old);
}

static void host_handler(int signum) {
    (void)signum;
    host_calls = host_calls + 1;
}

int sigterm_in_swap_install_host_handler(void) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = host_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return real_sigaction(SIGTERM, &action, NULL);
}

int sigterm_in_swap_host_calls(void) { return host_calls; }

void sigterm_in_swap_arm(void) { armed_in = getpid(); }

int sigaction(int signum, const struct sigaction *act, struct sigaction *old) {
    const int rc = real_sigaction(signum, act, old);
    if (rc == 0 && signum == SIGTERM && act && !(act->sa_flags & SA_SIGINFO) && act->sa_handler == SIG_DFL &&
        armed_in != 0 && armed_in == getpid()) {
        armed_in = 0;
        kill(getpid(), SIGTERM);
    }
    return rc;
}
