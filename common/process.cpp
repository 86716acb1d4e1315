#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) start_failed(errno, argv[0]);
    Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) start_failed(errno, argv[0]);
    Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, out_w.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_w.fd, STDERR_FILENO);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    // Its own process group, so a time-out ends whatever the child started too.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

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
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) start_failed(rc, argv[0]);
    out_w.close_now();
    err_w.close_now();
    if (options.on_start) options.on_start(static_cast<int>(pid));

    Result result;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    char buf[65536];
    while (out_r.fd >= 0 || err_r.fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill_group(pid);
            throw TimeoutError("'" + argv[0] + "' timed out after " + std::to_string(options.timeout.count()) + " ms");
        }
        pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
        int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            kill_group(pid);
            throw OSError(std::string("waiting for the child's output: ") + std::strerror(err));
        }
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
        ::usleep(10000);
    }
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
