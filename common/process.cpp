#include "common/process.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/codecs.hpp"
#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

extern char **environ;

namespace common::process {

namespace {

[[noreturn]] void start_failed(int err, const std::string &program) {
    std::string msg = errno_message(err, program);
    if (err == ENOENT) throw NotFoundError(msg);
    if (err == EACCES || err == EPERM) throw PermissionError(msg);
    throw OSError(msg);
}

struct Fd {
    int fd = -1;
    ~Fd() { close_now(); }
    void close_now() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

int status_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

// ---- the guard ------------------------------------------------------------
//
// The child is a small program of its own (process_guard.c), started by
// posix_spawn: nothing of this process is copied and no fork handler of the
// host runs. It finds itself in its own process group, the program's output
// pipes on 1 and 2, the starting process's life on 3 (a socket pair: the
// guard's end report comes back on it) and the start report on 4.

constexpr const char *GUARD_NAME = "docmill-process-guard";
// What the guard reports first on 4, once it runs.
constexpr int GUARD_RUNNING = -1;
// How long an ended run waits for its guard to end what the program started
// before the whole group is killed outright.
constexpr int GUARD_END_WAIT_MS = 5000;

// The guard of the import tree this code was loaded from. The build stages
// it at the tree's root, above the module's package folders, so it is the
// nearest one at or above the module's folder (a copy of the tree runs its
// own); one owned by another user than the module's owner (or root) is
// passed over, for a folder above the tree (/tmp) may hold anyone's. Code
// outside an import tree (a test program) runs the one the build staged.
const std::string &guard_path() {
    static const std::string path = [] {
        Dl_info info{};
        struct stat module {};
        if (::dladdr(reinterpret_cast<void *>(&guard_path), &info) != 0 && info.dli_fname &&
            ::stat(info.dli_fname, &module) == 0) {
            for (std::string folder = common::paths::dirname(common::paths::abspath(info.dli_fname));;) {
                const std::string candidate = common::paths::join(folder, GUARD_NAME);
                struct stat st {};
                if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                    (st.st_uid == module.st_uid || st.st_uid == 0) && ::access(candidate.c_str(), X_OK) == 0)
                    return candidate;
                const std::string above = common::paths::dirname(folder);
                if (above == folder) break;
                folder = above;
            }
        }
#ifdef PROCESS_GUARD_BUILD_PATH
        return std::string(PROCESS_GUARD_BUILD_PATH);
#else
        return std::string(GUARD_NAME);
#endif
    }();
    return path;
}

// A descriptor moved to 10 or above (close-on-exec), so the spawn's dup2 into
// 1-4 never overwrites another of them.
int moved_up(Fd &fd) {
    const int high = ::fcntl(fd.fd, F_DUPFD_CLOEXEC, 10);
    if (high < 0) return -1;
    fd.close_now();
    fd.fd = high;
    return high;
}

// The guard of one run: its id (and group), a descriptor that tells when it
// has ended (-1 where the kernel gives none), and this process's end of its
// life socket.
struct Guard {
    pid_t pid = -1;
    Fd pidfd;
    Fd life;
    bool reaped = false;  // ended, and its answer taken
    int status = 0;

    // Takes the guard's answer once it has ended, waiting at most `ms` (-1: no
    // bound); whether it has ended. A guard this process can no longer wait
    // for (the host ignores SIGCHLD, so the kernel reaped it, or another
    // waiter of the host did) has ended too: its end report tells how.
    bool wait_for(int ms) {
        if (reaped) return true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
        for (;;) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
                if (info.si_pid == pid) {
                    settle(true);
                    return true;
                }
            } else if (errno == ECHILD) {
                settle(false);
                return true;
            } else if (errno != EINTR) {
                return false;
            }
            const long long left = ms < 0
                                       ? -1
                                       : std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                    until - std::chrono::steady_clock::now())
                                                                    .count());
            if (left == 0) return false;
            if (pidfd.fd >= 0) {
                pollfd p{pidfd.fd, POLLIN, 0};
                ::poll(&p, 1, static_cast<int>(left < 0 ? -1 : left));
            } else {
                ::usleep(static_cast<useconds_t>(std::min<long long>(left < 0 ? 10 : left, 10) * 1000));
            }
        }
    }

    // Ends the run: the guard is told (its life socket shut and SIGTERM) and
    // ends every process the program started, in the group or out of it; a
    // guard that does not end in time goes with its whole group, and so does
    // what is left of the group of one that had ended. Returns the program's
    // end as the guard reports it.
    int end() {
        if (!reaped) {
            ::shutdown(life.fd, SHUT_WR);
            if (!wait_for(0)) {
                // By its descriptor where there is one: the id of a guard the
                // kernel has reaped names no process of this run.
                if (pidfd.fd >= 0)
                    ::syscall(SYS_pidfd_send_signal, pidfd.fd, SIGTERM, nullptr, 0);
                else
                    ::kill(pid, SIGTERM);
                if (!wait_for(GUARD_END_WAIT_MS)) {
                    ::kill(-pid, SIGKILL);
                    wait_for(-1);
                }
            }
            if (!reaped) {
                // Not to be waited for at all: ended by the kill above.
                status = -SIGKILL;
                reaped = true;
            }
        }
        return status;
    }

    ~Guard() {
        if (pid > 0 && !reaped) end();
    }

  private:
    // The ended guard's answer: the program's end as its end report gives it,
    // else (a guard ended from outside sends none) the guard's own end, or a
    // SIGKILL's where that is not to be had. What is left of its group goes
    // with it unless the report says all has ended: while its id is held
    // (`waitable`, until it is reaped) it names that group and no other; once
    // the kernel has reaped it, a group left holds the id still, and an id
    // freed is handed out again only when the ids wrap around.
    void settle(bool waitable) {
        int report[2] = {0, 0};
        ssize_t got;
        do {
            got = ::recv(life.fd, report, sizeof report, MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        const bool reported = got == static_cast<ssize_t>(sizeof report);
        if (!reported || report[1] == 0) ::kill(-pid, SIGKILL);
        int own = -SIGKILL;
        int wait_status = 0;
        if (waitable) {
            pid_t done;
            while ((done = ::waitpid(pid, &wait_status, 0)) < 0 && errno == EINTR) {
            }
            if (done == pid) own = status_of(wait_status);
        }
        status = reported ? status_of(report[0]) : own;
        reaped = true;
    }
};

// ---- stopping -------------------------------------------------------------

struct StopState {
    std::atomic<int> fd{-1};
    std::atomic<bool> stopped{false};
};

StopState &stop_state() {
    static auto *state = new StopState();
    return *state;
}

// Whether the process has been told to stop: what the stop descriptor holds
// is read (by whichever run gets to it first) and remembered.
bool stop_seen() {
    StopState &state = stop_state();
    if (state.stopped.load()) return true;
    const int fd = state.fd.load();
    if (fd < 0) return false;
    unsigned char signals[64];
    for (;;) {
        const ssize_t got = ::read(fd, signals, sizeof signals);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i)
            if (signals[i] == SIGINT || signals[i] == SIGTERM) state.stopped.store(true);
    }
    return state.stopped.load();
}

bool executable_file(const std::string &path) {
    return ::access(path.c_str(), X_OK) == 0 && common::paths::isfile(path);
}

// The caller's environment with `options`' changes, as "NAME=value" entries.
std::vector<std::string> child_environment(const Options &options) {
    std::vector<std::string> entries;
    for (char **e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        bool changed = false;
        for (const auto &n : options.env_unset) changed = changed || n == name;
        for (const auto &[n, v] : options.env_set) changed = changed || n == name;
        if (!changed) entries.emplace_back(entry);
    }
    for (const auto &[n, v] : options.env_set) entries.push_back(n + "=" + v);
    return entries;
}

// ---- the steps of a run ---------------------------------------------------

// The pipes between this process and one guard: the program's output, the
// starting process's life (a socket pair only this process holds the other
// end of: the guard reads the end of it, and sends its end report back) and
// the start report.
struct Pipes {
    Fd out_r, out_w, err_r, err_w, life_guard, life_own, report_r, report_w;
};

// Opens the pipes, the guard's ends moved up out of the way of 1-4.
void open_pipes(Pipes &p, const std::string &program) {
    for (auto [read_end, write_end] :
         {std::pair{&p.out_r, &p.out_w}, std::pair{&p.err_r, &p.err_w}, std::pair{&p.report_r, &p.report_w}}) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) start_failed(errno, program);
        read_end->fd = fds[0];
        write_end->fd = fds[1];
    }
    int life[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, life) != 0) start_failed(errno, program);
    p.life_own.fd = life[0];
    p.life_guard.fd = life[1];
    for (Fd *fd : {&p.out_w, &p.err_w, &p.life_guard, &p.report_w})
        if (moved_up(*fd) < 0) start_failed(errno, program);
}

// Spawns the guard on the pipes' ends (1 to 4) in a group of its own, then
// keeps only this process's ends.
void spawn_guard(Guard &guard, const std::string &guard_program, const std::vector<std::string> &argv,
                 const Options &options, Pipes &p) {
    std::vector<char *> args;
    const std::string cwd = options.cwd;
    args.push_back(const_cast<char *>(guard_program.c_str()));
    args.push_back(const_cast<char *>(cwd.c_str()));
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    char **envp = environ;
    std::vector<std::string> env_entries;
    std::vector<char *> env_pointers;
    if (!options.env_set.empty() || !options.env_unset.empty()) {
        env_entries = child_environment(options);
        for (auto &e : env_entries) env_pointers.push_back(e.data());
        env_pointers.push_back(nullptr);
        envp = env_pointers.data();
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_adddup2(&actions, p.out_w.fd, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, p.err_w.fd, STDERR_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, p.life_guard.fd, 3);
    ::posix_spawn_file_actions_adddup2(&actions, p.report_w.fd, 4);
    // Its own group from the start; SIGPIPE and SIGCHLD at their defaults
    // (what the caller ignores otherwise stays ignored, as across an exec);
    // nothing held back but SIGTERM, until the guard watches it, whatever
    // this thread holds back (a thread of the host, or one putting a
    // handler back): a program started from it is a fresh one all the same.
    sigset_t mask, defaults;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    ::posix_spawnattr_setpgroup(&attr, 0);
    ::posix_spawnattr_setsigmask(&attr, &mask);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int spawned = ::posix_spawn(&guard.pid, guard_program.c_str(), &actions, &attr, args.data(), envp);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (spawned != 0) {
        guard.pid = -1;
        throw OSError("the process guard cannot be run: " + errno_message(spawned, guard_program));
    }
    guard.pidfd.fd = static_cast<int>(::syscall(SYS_pidfd_open, guard.pid, 0));
    guard.life.fd = p.life_own.fd;
    p.life_own.fd = -1;
    for (Fd *fd : {&p.out_w, &p.err_w, &p.life_guard, &p.report_w}) fd->close_now();
}

// The waits of a run under way, each within the run's deadline and the stop;
// either ends the run (its guard and all it started) and throws.
class Waits {
  public:
    Waits(Guard &guard, const std::string &program, std::chrono::milliseconds timeout)
        : guard_(guard), program_(program), timeout_(timeout), deadline_(std::chrono::steady_clock::now() + timeout) {}

    // Throws when the deadline has passed or the stop has come.
    void check() {
        if (std::chrono::steady_clock::now() >= deadline_) time_out();
        if (stop_seen()) stop();
    }

    // Waits until one of the `count` descriptors of `fds` is ready (the slot
    // after them takes the stop descriptor).
    void until_ready(pollfd *fds, nfds_t count) {
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
            if (left.count() <= 0) time_out();
            const int stop_fd = stop_state().fd.load();
            fds[count] = {stop_fd, POLLIN, 0};
            const int n = ::poll(fds, stop_fd >= 0 ? count + 1 : count,
                                 static_cast<int>(std::min<long long>(left.count(), 1000)));
            if (n < 0 && errno != EINTR) {
                int err = errno;
                guard_.end();
                throw OSError(std::string("waiting for the child: ") + std::strerror(err));
            }
            if (stop_seen()) stop();
            for (nfds_t i = 0; n > 0 && i < count; ++i)
                if (fds[i].revents != 0) return;
        }
    }

  private:
    [[noreturn]] void time_out() {
        guard_.end();
        throw TimeoutError("'" + program_ + "' timed out after " + std::to_string(timeout_.count()) + " ms");
    }
    [[noreturn]] void stop() {
        guard_.end();
        throw StoppedError("'" + program_ + "' ended: the process is stopping");
    }

    Guard &guard_;
    const std::string &program_;
    const std::chrono::milliseconds timeout_;
    const std::chrono::steady_clock::time_point deadline_;
};

// The program's start, read within the run's deadline and its stop: a
// program held in chdir or exec (a hung mount) holds no run past them. The
// report ends once the program runs or has failed to (one wake-up):
// GUARD_RUNNING from the guard, then the errno of a start that failed.
// Returns 0 once the program runs, else the errno of its start.
int read_start_report(Waits &waits, Fd &report_r) {
    int start_error = ECHILD;  // nothing reported: the guard ended first
    pollfd fds[2] = {{report_r.fd, 0, 0}, {}};
    waits.until_ready(fds, 1);
    int report[4];
    size_t have = 0;
    for (;;) {
        const ssize_t got = ::read(report_r.fd, reinterpret_cast<char *>(report) + have, sizeof report - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || (have += static_cast<size_t>(got)) == sizeof report) break;
    }
    for (size_t i = 0; i < have / sizeof(int); ++i) {
        if (report[i] == GUARD_RUNNING && start_error == ECHILD)
            start_error = 0;
        else if (report[i] > 0)
            start_error = report[i];
    }
    return start_error;
}

// Reads both output pipes together until both are closed (the guard holds
// them until it ends). A guard seen to end meanwhile is reaped at once, and
// what is left of its group with it, so that no member of it holds the pipes
// past the guard. Returns false when the output reached the cap and the run
// is over (Options::keep_capped_output), its status in `result`.
bool drain_output(Waits &waits, Guard &guard, Pipes &p, const std::string &program, const Options &options,
                  Result &result) {
    char buf[65536];
    while (p.out_r.fd >= 0 || p.err_r.fd >= 0) {
        pollfd fds[4] = {
            {p.out_r.fd, POLLIN, 0}, {p.err_r.fd, POLLIN, 0}, {guard.reaped ? -1 : guard.pidfd.fd, POLLIN, 0}, {}};
        waits.until_ready(fds, 3);
        if (fds[2].revents != 0) guard.wait_for(0);
        Fd *ends[2] = {&p.out_r, &p.err_r};
        std::string *sinks[2] = {&result.out, &result.err};
        for (int i = 0; i < 2; ++i) {
            if (ends[i]->fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(ends[i]->fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                ends[i]->close_now();
                continue;
            }
            const size_t kept = result.out.size() + result.err.size();
            if (kept + static_cast<size_t>(got) > options.max_output_bytes) {
                if (!options.keep_capped_output) {
                    guard.end();
                    throw ValueError("'" + program + "' wrote more output than the limit");
                }
                sinks[i]->append(buf, options.max_output_bytes - kept);
                result.truncated = true;
                result.exit_status = guard.end();
                return false;
            }
            sinks[i]->append(buf, static_cast<size_t>(got));
        }
    }
    return true;
}

// Both pipes are closed, so the guard has ended or is ending; but the
// time-out and the stop still hold while it is reaped: on its process
// descriptor, or every 10 ms where the kernel gives none.
void reap_guard(Waits &waits, Guard &guard, Result &result) {
    for (;;) {
        if (guard.wait_for(0)) {
            result.exit_status = guard.status;
            return;
        }
        if (guard.pidfd.fd >= 0) {
            pollfd fds[2] = {{guard.pidfd.fd, POLLIN, 0}, {}};
            waits.until_ready(fds, 1);
        } else {
            waits.check();
            ::usleep(10000);
        }
    }
}

}  // namespace

std::optional<std::string> find_program(const std::string &name) {
    if (name.find('/') != std::string::npos) {
        if (executable_file(name)) return name;
        return std::nullopt;
    }
    std::optional<std::string> path = common::env::get("PATH");
    if (path && path->empty()) return std::nullopt;
    for (const auto &dir : common::text::split(path ? *path : std::string("/bin:/usr/bin"), ":")) {
        std::string candidate = common::paths::join(dir, name);
        if (executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

Result run(const std::vector<std::string> &argv, const Options &options) {
    if (argv.empty()) throw ValueError("no program to run");
    if (stop_seen()) throw StoppedError("'" + argv[0] + "' not started: the process is stopping");
    const std::string &guard_program = guard_path();
    if (::access(guard_program.c_str(), X_OK) != 0)
        throw OSError("the process guard cannot be run: " + errno_message(errno, guard_program));
    Pipes pipes;
    open_pipes(pipes, argv[0]);
    Guard guard;
    spawn_guard(guard, guard_program, argv, options, pipes);
    Waits waits(guard, argv[0], options.timeout);
    if (const int start_error = read_start_report(waits, pipes.report_r); start_error != 0) {
        guard.end();
        start_failed(start_error, argv[0]);
    }
    if (options.on_start) options.on_start(static_cast<int>(guard.pid));
    Result result;
    if (drain_output(waits, guard, pipes, argv[0], options, result)) reap_guard(waits, guard, result);
    return result;
}

void set_stop_descriptor(int fd) {
    StopState &state = stop_state();
    state.stopped.store(false);
    state.fd.store(fd);
}

std::string text_output(std::string_view bytes) {
    codecs::decode(bytes, "utf-8");  // strict: throws on the first bad byte
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r') {
            out += '\n';
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        } else {
            out += bytes[i];
        }
    }
    return out;
}

}  // namespace common::process
