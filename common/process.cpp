#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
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

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

int kill_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    return reap(pid);
}

// ---- the guard ------------------------------------------------------------
//
// Forked from a process that may run many threads, the guard and the program's
// child run only async-signal-safe calls until the program is executed:
// everything they use is prepared before the fork.

struct Launch {
    const char *program;
    char *const *argv;
    char *const *envp;
    const char *cwd;  // nullptr: the caller's
    int out_w, err_w, life_r, report_w;
};

// The guard's own descriptors once it has settled: the program's output on 1
// and 2, the starting process's life on 3, the start report on 4.
constexpr int LIFE_FD = 3;
constexpr int REPORT_FD = 4;

[[noreturn]] void report_and_exit(int fd, int err) {
    ssize_t ignored = ::write(fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

void close_from(int first) {
    if (::syscall(SYS_close_range, first, ~0U, 0) == 0) return;
    struct rlimit limit {};
    const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? std::min<rlim_t>(limit.rlim_cur, 1 << 20)
                            : 65536;
    for (rlim_t fd = static_cast<rlim_t>(first); fd < last; ++fd) ::close(static_cast<int>(fd));
}

// Handlers the caller installed are its own; what it ignores stays ignored
// for the program, as across an exec, except SIGPIPE (a program writing to a
// closed pipe ends) and SIGCHLD (the guard waits for its child).
void default_signal_handling() {
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) != 0) continue;
        const bool ignored = !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN;
        const bool is_default = !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL;
        if (is_default || (ignored && sig != SIGPIPE && sig != SIGCHLD)) continue;
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        ::sigaction(sig, &dfl, nullptr);
    }
}

// The program's end as the guard's own: its exit status, or its signal (with
// no core file of the guard's).
[[noreturn]] void exit_as(int status) {
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
    struct rlimit no_core {};
    ::setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
}

[[noreturn]] void run_guard(const Launch &l) {
    ::setpgid(0, 0);
    // Out of the way of 1-4 first, then into place; nothing else stays open.
    int moved[4];
    const int wanted[4] = {l.out_w, l.err_w, l.life_r, l.report_w};
    for (int i = 0; i < 4; ++i)
        if ((moved[i] = ::fcntl(wanted[i], F_DUPFD_CLOEXEC, REPORT_FD + 1)) < 0) report_and_exit(l.report_w, errno);
    if (::dup2(moved[0], STDOUT_FILENO) < 0 || ::dup2(moved[1], STDERR_FILENO) < 0 ||
        ::dup3(moved[2], LIFE_FD, O_CLOEXEC) < 0 || ::dup3(moved[3], REPORT_FD, O_CLOEXEC) < 0)
        report_and_exit(moved[3], errno);
    close_from(REPORT_FD + 1);
    default_signal_handling();

    int exec_pipe[2];
    if (::pipe2(exec_pipe, O_CLOEXEC) != 0) report_and_exit(REPORT_FD, errno);
    const pid_t program = ::fork();
    if (program < 0) report_and_exit(REPORT_FD, errno);
    if (program == 0) {
        if (l.cwd && ::chdir(l.cwd) != 0) report_and_exit(exec_pipe[1], errno);
        ::execve(l.program, l.argv, l.envp);
        report_and_exit(exec_pipe[1], errno);
    }
    ::close(exec_pipe[1]);
    // The program's start, told to the starting process: 0 once it runs (the
    // pipe closed by its exec), else the error.
    int err = 0;
    ssize_t got = 0;
    do {
        got = ::read(exec_pipe[0], &err, sizeof err);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof err)) err = 0;
    ::close(exec_pipe[0]);
    ssize_t ignored = ::write(REPORT_FD, &err, sizeof err);
    (void)ignored;
    ::close(REPORT_FD);
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);

    const int program_fd = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
    for (;;) {
        pollfd fds[2] = {{LIFE_FD, POLLIN, 0}, {program_fd, POLLIN, 0}};
        const int n = ::poll(fds, program_fd >= 0 ? 2 : 1, program_fd >= 0 ? -1 : 20);
        // Nothing is ever written to the pipe: it wakes only when the starting
        // process has ended and with it the last holder of its write end.
        if (n > 0 && fds[0].revents != 0) ::kill(0, SIGKILL);
        int status = 0;
        if (::waitpid(program, &status, WNOHANG) == program) exit_as(status);
    }
}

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

    std::vector<char *> args;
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
    const Launch launch{argv[0].c_str(), args.data(), envp,      options.cwd.empty() ? nullptr : options.cwd.c_str(),
                        out_w.fd,        err_w.fd,    life_r.fd, report_w.fd};
    const pid_t pid = ::fork();
    if (pid < 0) start_failed(errno, argv[0]);
    if (pid == 0) run_guard(launch);
    ::setpgid(pid, pid);  // the guard does so too; whichever comes first
    out_w.close_now();
    err_w.close_now();
    life_r.close_now();
    report_w.close_now();
    int start_error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report_r.fd, &start_error, sizeof start_error);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof start_error)) start_error = got < 0 ? errno : ECHILD;
    if (start_error != 0) {
        kill_group(pid);
        start_failed(start_error, argv[0]);
    }
    if (options.on_start) options.on_start(static_cast<int>(pid));

    Result result;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    const auto stopped = [&] {
        kill_group(pid);
        return StoppedError("'" + argv[0] + "' ended: the process is stopping");
    };
    char buf[65536];
    while (out_r.fd >= 0 || err_r.fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill_group(pid);
            throw TimeoutError("'" + argv[0] + "' timed out after " + std::to_string(options.timeout.count()) + " ms");
        }
        const int stop_fd = stop_state().fd.load();
        pollfd fds[3] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        int n = ::poll(fds, stop_fd >= 0 ? 3 : 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            kill_group(pid);
            throw OSError(std::string("waiting for the child's output: ") + std::strerror(err));
        }
        if (stop_seen()) throw stopped();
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
                    kill_group(pid);
                    throw ValueError("'" + argv[0] + "' wrote more output than the limit");
                }
                sinks[i]->append(buf, options.max_output_bytes - kept);
                result.truncated = true;
                result.exit_status = kill_group(pid);
                return result;
            }
            sinks[i]->append(buf, static_cast<size_t>(got));
        }
    }
    // Both pipes are closed; the child may still be running (it closed them
    // itself), so the time-out still holds while it is reaped.
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
            return result;
        }
        if (done < 0 && errno != EINTR) throw OSError(std::string("waiting for the child: ") + std::strerror(errno));
        if (std::chrono::steady_clock::now() >= deadline) {
            kill_group(pid);
            throw TimeoutError("'" + argv[0] + "' timed out after " + std::to_string(options.timeout.count()) + " ms");
        }
        if (stop_seen()) throw stopped();
        ::usleep(10000);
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
