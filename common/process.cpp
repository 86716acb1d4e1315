#include "common/process.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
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

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status_of(status);
}

// ---- the guard ------------------------------------------------------------
//
// The child is a small program of its own (process_guard.c), started by
// posix_spawn: nothing of this process is copied and no fork handler of the
// host runs. It finds itself in its own process group, the program's output
// pipes on 1 and 2, the starting process's life on 3 and the start report on
// 4.

constexpr const char *GUARD_NAME = "docmill-process-guard";
// What the guard reports first on 4, once it runs.
constexpr int GUARD_RUNNING = -1;
// How long an ended run waits for its guard to end what the program started
// before the whole group is killed outright.
constexpr int GUARD_END_WAIT_MS = 5000;

// The guard beside the library or module holding this code, else the one the
// build staged.
const std::string &guard_path() {
    static const std::string path = [] {
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void *>(&guard_path), &info) != 0 && info.dli_fname) {
            std::string beside = common::paths::join(common::paths::dirname(info.dli_fname), GUARD_NAME);
            if (::access(beside.c_str(), X_OK) == 0) return beside;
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
// has ended (-1 where the kernel gives none), and the write end of its life
// pipe.
struct Guard {
    pid_t pid = -1;
    Fd pidfd;
    Fd life;
    bool reaped = false;
    int status = 0;

    // Reaps the guard once it has ended, waiting at most `ms` (-1: no bound);
    // whether it has been reaped.
    bool wait_for(int ms) {
        if (reaped) return true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
        for (;;) {
            int raw = 0;
            const pid_t done = ::waitpid(pid, &raw, WNOHANG);
            if (done == pid) {
                reaped = true;
                status = status_of(raw);
                return true;
            }
            if (done < 0 && errno != EINTR) return false;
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

    // Ends the run: the guard is told (its life pipe closed and SIGTERM) and
    // ends every process the program started, in the group or out of it; a
    // guard that does not end in time goes with its whole group. Returns the
    // program's end as the guard reports it.
    int end() {
        if (!reaped) {
            life.close_now();
            ::kill(pid, SIGTERM);
            if (!wait_for(GUARD_END_WAIT_MS)) {
                ::kill(-pid, SIGKILL);
                status = reap(pid);
                reaped = true;
            }
        }
        return status;
    }

    ~Guard() {
        if (pid > 0 && !reaped) end();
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
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) start_failed(errno, argv[0]);
    Fd out_r{pipe_fds[0]}, out_w{pipe_fds[1]};
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) start_failed(errno, argv[0]);
    Fd err_r{pipe_fds[0]}, err_w{pipe_fds[1]};
    // Only this process holds the write end: the guard reads the end of it.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) start_failed(errno, argv[0]);
    Fd life_r{pipe_fds[0]}, life_w{pipe_fds[1]};
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) start_failed(errno, argv[0]);
    Fd report_r{pipe_fds[0]}, report_w{pipe_fds[1]};
    for (Fd *fd : {&out_w, &err_w, &life_r, &report_w})
        if (moved_up(*fd) < 0) start_failed(errno, argv[0]);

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
    ::posix_spawn_file_actions_adddup2(&actions, out_w.fd, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, err_w.fd, STDERR_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, life_r.fd, 3);
    ::posix_spawn_file_actions_adddup2(&actions, report_w.fd, 4);
    // Its own group from the start; SIGPIPE and SIGCHLD at their defaults
    // (what the caller ignores otherwise stays ignored, as across an exec);
    // SIGTERM held until the guard watches it.
    sigset_t mask, defaults;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    sigaddset(&mask, SIGTERM);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    ::posix_spawnattr_setpgroup(&attr, 0);
    ::posix_spawnattr_setsigmask(&attr, &mask);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    Guard guard;
    const int spawned = ::posix_spawn(&guard.pid, guard_program.c_str(), &actions, &attr, args.data(), envp);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (spawned != 0) {
        guard.pid = -1;
        throw OSError("the process guard cannot be run: " + errno_message(spawned, guard_program));
    }
    guard.pidfd.fd = static_cast<int>(::syscall(SYS_pidfd_open, guard.pid, 0));
    guard.life.fd = life_w.fd;
    life_w.fd = -1;
    out_w.close_now();
    err_w.close_now();
    life_r.close_now();
    report_w.close_now();

    const pid_t pid = guard.pid;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    const auto timed_out = [&] {
        guard.end();
        return TimeoutError("'" + argv[0] + "' timed out after " + std::to_string(options.timeout.count()) + " ms");
    };
    const auto stopped = [&] {
        guard.end();
        return StoppedError("'" + argv[0] + "' ended: the process is stopping");
    };
    // Waits until one of the `count` descriptors of `fds` is ready (the slot
    // after them takes the stop descriptor), within the deadline and the stop.
    const auto wait_ready = [&](pollfd *fds, nfds_t count) {
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw timed_out();
            const int stop_fd = stop_state().fd.load();
            fds[count] = {stop_fd, POLLIN, 0};
            const int n = ::poll(fds, stop_fd >= 0 ? count + 1 : count,
                                 static_cast<int>(std::min<long long>(left.count(), 1000)));
            if (n < 0 && errno != EINTR) {
                int err = errno;
                guard.end();
                throw OSError(std::string("waiting for the child: ") + std::strerror(err));
            }
            if (stop_seen()) throw stopped();
            for (nfds_t i = 0; n > 0 && i < count; ++i)
                if (fds[i].revents != 0) return;
        }
    };

    // The program's start, read within the run's deadline and its stop: a
    // program held in chdir or exec (a hung mount) holds no run past them.
    // The report ends once the program runs or has failed to (one wake-up):
    // GUARD_RUNNING from the guard, then the errno of a start that failed.
    int start_error = ECHILD;  // nothing reported: the guard ended first
    {
        pollfd fds[2] = {{report_r.fd, 0, 0}, {}};
        wait_ready(fds, 1);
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
    }
    if (start_error != 0) {
        guard.end();
        start_failed(start_error, argv[0]);
    }
    if (options.on_start) options.on_start(static_cast<int>(pid));

    Result result;
    char buf[65536];
    while (out_r.fd >= 0 || err_r.fd >= 0) {
        pollfd fds[3] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}, {}};
        wait_ready(fds, 2);
        Fd *ends[2] = {&out_r, &err_r};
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
                    throw ValueError("'" + argv[0] + "' wrote more output than the limit");
                }
                sinks[i]->append(buf, options.max_output_bytes - kept);
                result.truncated = true;
                result.exit_status = guard.end();
                return result;
            }
            sinks[i]->append(buf, static_cast<size_t>(got));
        }
    }
    // Both pipes are closed. The guard holds them until it ends, so it has
    // ended or is ending; but the time-out and the stop still hold while it
    // is reaped: on its process descriptor, or every 10 ms where the kernel
    // gives none.
    for (;;) {
        if (guard.wait_for(0)) {
            result.exit_status = guard.status;
            return result;
        }
        if (guard.pidfd.fd >= 0) {
            pollfd fds[2] = {{guard.pidfd.fd, POLLIN, 0}, {}};
            wait_ready(fds, 1);
        } else {
            if (std::chrono::steady_clock::now() >= deadline) throw timed_out();
            if (stop_seen()) throw stopped();
            ::usleep(10000);
        }
    }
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
