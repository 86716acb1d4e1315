#include "common/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/env.hpp"
#include "common/errors.hpp"

namespace process = common::process;
using namespace std::chrono_literals;

extern char **environ;

namespace {

process::Result sh(const std::string &script, process::Options options = {}) {
    return process::run({"/bin/sh", "-c", script}, options);
}

// A process that is gone or only a zombie no longer runs.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, comm, state;
    return stat >> pid_field >> comm >> state && state != "Z";
}

}  // namespace

TEST(Process, ExitStatusAndBothPipes) {
    auto r = sh("echo out; echo err >&2; exit 3");
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");

    EXPECT_EQ(sh("kill -9 $$").exit_status, -9);

    // More than a pipe holds on both streams at once: a reader that drained one
    // pipe after the other would stall here until the time-out.
    r = sh("head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero", {.timeout = 20s});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out.size(), 300000u);
    EXPECT_EQ(r.err.size(), 300000u);

    // Arguments reach the program as they are, never through a shell.
    r = process::run({"/bin/echo", "a; echo injected", "$HOME"});
    EXPECT_EQ(r.out, "a; echo injected $HOME\n");
}

TEST(Process, StartFailuresTimeOutsAndCaps) {
    EXPECT_THROW(process::run({"/nonexistent/bin/hwp5txt", "x"}), common::NotFoundError);
    EXPECT_THROW(process::run({"/etc/hostname"}), common::Error);  // not a program
    EXPECT_THROW(process::run({}), common::ValueError);

    // The time-out ends the whole process group, including a grandchild that
    // holds the output pipe open.
    char pid_file[] = "/tmp/process_test_XXXXXX";
    int fd = mkstemp(pid_file);
    ASSERT_GE(fd, 0);
    close(fd);
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(sh(std::string("sleep 30 & echo $! > ") + pid_file + "; wait", {.timeout = 300ms}),
                 common::TimeoutError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    pid_t grandchild = 0;
    std::ifstream(pid_file) >> grandchild;
    std::remove(pid_file);
    ASSERT_GT(grandchild, 0);
    for (int i = 0; i < 500 && running(grandchild); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(running(grandchild));

    EXPECT_THROW(sh("head -c 5000 /dev/zero", {.max_output_bytes = 1000}), common::ValueError);
}

// keep_capped_output: the output up to the cap is kept and the child's group
// ended, however long the child would have gone on writing.
TEST(Process, KeptCapEndsTheChildAndReturnsTheOutputUpToIt) {
    struct Case {
        const char *script;
        size_t kept;  // bytes of stdout and stderr together
        bool truncated;
        bool endless;  // only the kill can end it; a finite writer may have exited before the cap was seen
    };
    const Case cases[] = {
        {"printf abc", 3, false, false},
        {"head -c 1000 /dev/zero", 1000, false, false},  // exactly the cap is not past it
        {"head -c 5000 /dev/zero", 1000, true, false},
        {"head -c 600 /dev/zero >&2; head -c 600 /dev/zero", 1000, true, false},
        {"while :; do echo AAAAAAAA; done", 1000, true, true},
    };
    for (const auto &c : cases) {
        int pid = 0;
        process::Options options{.timeout = 60s, .max_output_bytes = 1000};
        options.keep_capped_output = true;
        options.on_start = [&](int started) { pid = started; };
        auto r = sh(c.script, options);
        EXPECT_EQ(r.truncated, c.truncated) << c.script;
        EXPECT_EQ(r.out.size() + r.err.size(), c.kept) << c.script;
        if (c.endless)
            EXPECT_EQ(r.exit_status, -SIGKILL) << c.script;
        else if (c.truncated)
            EXPECT_TRUE(r.exit_status == 0 || r.exit_status == -SIGKILL) << c.script << ": " << r.exit_status;
        else
            EXPECT_EQ(r.exit_status, 0) << c.script;
        EXPECT_FALSE(running(pid)) << c.script;
    }
    EXPECT_EQ(sh("while :; do echo A; done", {.max_output_bytes = 10, .keep_capped_output = true}).out,
              "A\nA\nA\nA\nA\n");
}

TEST(Process, TextOutputIsStrictUtf8WithOneLineEnding) {
    const std::pair<std::string, std::string> ok[] = {
        {"", ""}, {"a\r\nb\rc\nd", "a\nb\nc\nd"}, {"한글\r\n", "한글\n"}, {"\r\r\n", "\n\n"}};
    for (const auto &[in, want] : ok) EXPECT_EQ(process::text_output(in), want) << in;
    for (const std::string bad : {"\xff", "ok\xed\xa0\x80", "\xea\xb0"})
        EXPECT_THROW(process::text_output(bad), common::UnicodeDecodeError);
}

TEST(Process, FindProgramOnTheSearchPath) {
    namespace fs = std::filesystem;
    fs::path base = fs::temp_directory_path() / ("find_program_" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "a");
    fs::create_directories(base / "b");
    auto write = [](const fs::path &p, bool executable) {
        std::ofstream(p) << "#!/bin/sh\n";
        fs::permissions(p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    };
    write(base / "a" / "tool", false);  // not executable: passed over
    write(base / "b" / "tool", true);
    fs::create_directories(base / "a" / "dir");
    const std::string saved = common::env::get_or("PATH", "");
    common::env::set("PATH", (base / "a").string() + ":" + (base / "b").string());
    EXPECT_EQ(process::find_program("tool"), (base / "b" / "tool").string());
    EXPECT_EQ(process::find_program("dir"), std::nullopt);  // a folder is no program
    EXPECT_EQ(process::find_program("absent"), std::nullopt);
    // A name with a folder part is not searched for.
    EXPECT_EQ(process::find_program((base / "b" / "tool").string()), (base / "b" / "tool").string());
    EXPECT_EQ(process::find_program((base / "a" / "tool").string()), std::nullopt);
    common::env::set("PATH", "");
    EXPECT_EQ(process::find_program("tool"), std::nullopt);
    common::env::set("PATH", saved);
    fs::remove_all(base);
}

TEST(Process, EnvironmentChanges) {
    common::env::set("PROCESS_TEST_KEPT", "kept");
    common::env::set("PROCESS_TEST_GONE", "gone");
    common::env::set("PROCESS_TEST_SET", "old");
    process::Options options;
    options.env_set = {{"PROCESS_TEST_SET", "new"}, {"PROCESS_TEST_ADDED", "added"}};
    options.env_unset = {"PROCESS_TEST_GONE"};
    auto r =
        sh("echo \"$PROCESS_TEST_KEPT|${PROCESS_TEST_GONE-unset}|$PROCESS_TEST_SET|$PROCESS_TEST_ADDED\"", options);
    EXPECT_EQ(r.out, "kept|unset|new|added\n");
    // Without changes the child sees the caller's environment.
    EXPECT_EQ(sh("echo \"$PROCESS_TEST_GONE\"").out, "gone\n");
    for (const char *n : {"PROCESS_TEST_KEPT", "PROCESS_TEST_GONE", "PROCESS_TEST_SET"}) common::env::unset(n);
}

namespace {

// The members of a process group that still run, from /proc.
std::vector<pid_t> group_members(pid_t group) {
    std::vector<pid_t> out;
    for (const auto &e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        std::istringstream rest(line.substr(line.rfind(')') + 1));
        std::string state;
        pid_t ppid = 0, pgrp = 0;
        if (rest >> state >> ppid >> pgrp && state != "Z" && pgrp == group) out.push_back(std::stoi(name));
    }
    return out;
}

bool group_ends(pid_t group) {
    for (int i = 0; i < 1500 && !group_members(group).empty(); ++i) std::this_thread::sleep_for(20ms);
    return group_members(group).empty();
}

}  // namespace

// A process killed while its child runs takes the child's whole group with it
// (the program and what it started alike), whichever thread started it.
TEST(Process, ChildGroupEndsWithTheProcessThatStartedIt) {
    for (bool on_a_thread : {false, true}) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t starter = ::fork();
        ASSERT_GE(starter, 0);
        if (starter == 0) {
            ::close(ready[0]);
            auto start = [&] {
                process::Options options{.timeout = 600s};
                options.on_start = [&](int group) {
                    ssize_t ignored = ::write(ready[1], &group, sizeof group);
                    (void)ignored;
                };
                sh("sleep 300 & sleep 300; wait", options);
            };
            if (on_a_thread) {
                std::thread(start).join();
            } else {
                start();
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        int group = 0;
        ASSERT_EQ(::read(ready[0], &group, sizeof group), static_cast<ssize_t>(sizeof group));
        ::close(ready[0]);
        for (int i = 0; i < 500 && group_members(group).size() < 4; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(group_members(group).size(), 4u) << "guard, shell and two sleeps";
        ::kill(starter, SIGKILL);
        ::waitpid(starter, nullptr, 0);
        EXPECT_TRUE(group_ends(group)) << (on_a_thread ? "started on a thread" : "started on the main thread");
        ::kill(-group, SIGKILL);
    }
}

// Told to stop, the process ends a run under way (its whole group) and starts
// no other; a signal that is no stop changes nothing.
TEST(Process, StopEndsRunsUnderWay) {
    int stop[2];
    ASSERT_EQ(::pipe2(stop, O_NONBLOCK | O_CLOEXEC), 0);
    process::set_stop_descriptor(stop[0]);
    const unsigned char other = SIGCHLD, term = SIGTERM;
    ASSERT_EQ(::write(stop[1], &other, 1), 1);
    EXPECT_EQ(sh("echo still").out, "still\n");

    std::atomic<int> group{0};
    process::Options options{.timeout = 600s};
    options.on_start = [&](int started) { group = started; };
    std::thread stopper([&] {
        for (int i = 0; i < 1000 && (group == 0 || group_members(group).size() < 3); ++i)
            std::this_thread::sleep_for(10ms);
        ssize_t ignored = ::write(stop[1], &term, 1);
        (void)ignored;
    });
    EXPECT_THROW(sh("sleep 300 & sleep 300; wait", options), process::StoppedError);
    stopper.join();
    EXPECT_TRUE(group_members(group).empty());
    EXPECT_THROW(sh("echo never"), process::StoppedError);

    process::set_stop_descriptor(-1);
    EXPECT_EQ(sh("echo again").out, "again\n");
    ::close(stop[0]);
    ::close(stop[1]);
}

namespace {

// The program is started again as a starter of one run (the environment
// says which), so that a preload given to it reaches the guard however the
// guard is started. Exits 0 when the run ended as the mode expects.
[[maybe_unused]] const bool starter_mode = [] {
    const char *mode = std::getenv("PROCESS_TEST_STARTER");
    if (!mode) return false;
    const std::string m = mode;
    int code = 1;
    try {
        process::Options options{.timeout = m == "timeout" ? 1500ms : 600s};
        int stop[2] = {-1, -1};
        std::thread stopper;
        if (m == "stop") {
            if (::pipe2(stop, O_NONBLOCK | O_CLOEXEC) != 0) ::_exit(2);
            process::set_stop_descriptor(stop[0]);
            stopper = std::thread([&] {
                std::this_thread::sleep_for(1500ms);
                const unsigned char term = SIGTERM;
                ssize_t ignored = ::write(stop[1], &term, 1);
                (void)ignored;
            });
        }
        try {
            process::run({"/bin/sleep", "300"}, options);
        } catch (const common::TimeoutError &) {
            code = m == "timeout" ? 0 : 1;
        } catch (const process::StoppedError &) {
            code = m == "stop" ? 0 : 1;
        }
        if (stopper.joinable()) stopper.join();
    } catch (...) {
        code = 2;
    }
    ::_exit(code);
}();

std::string build_file(const std::string &relative) {
    // The test programs are built into <build>/tests/cpp.
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
    return (exe.parent_path().parent_path().parent_path() / relative).string();
}

std::string read_all(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// A program whose exec is slow (a hung mount) holds its run no longer than
// the run's time-out or a stop, and a starter killed during that exec leaves
// nothing running: the guard outlives the report it cannot send and ends the
// program.
TEST(Process, SlowExecEndsWithTheRunOrItsStarter) {
    const std::string preload = build_file("testlib/libslow_exec.so");
    if (!std::filesystem::exists(preload)) GTEST_SKIP() << "the slow-exec preload is not built: " << preload;
    for (const std::string mode : {"killed", "timeout", "stop"}) {
        SCOPED_TRACE(mode);
        const std::string marker =
            (std::filesystem::temp_directory_path() / ("slow_exec_" + std::to_string(::getpid()) + "_" + mode))
                .string();
        std::filesystem::remove(marker);
        std::filesystem::remove(marker + ".done");
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e) env.emplace_back(*e);
        for (const std::string &entry :
             {"PROCESS_TEST_STARTER=" + mode, "LD_PRELOAD=" + preload, std::string("SLOW_EXEC_PATH=/bin/sleep"),
              "SLOW_EXEC_MARKER=" + marker, std::string("SLOW_EXEC_SECONDS=4")})
            env.push_back(entry);
        std::vector<char *> envp;
        for (auto &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        char *argv[] = {self.data(), nullptr};
        pid_t starter = 0;
        ASSERT_EQ(::posix_spawn(&starter, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        for (int i = 0; i < 1000 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(std::filesystem::exists(marker)) << "the program's exec never began";
        const pid_t program = std::stoi(read_all(marker));
        int status = 0;
        if (mode == "killed") {
            ::kill(starter, SIGKILL);
            ::waitpid(starter, &status, 0);
        } else {
            ::waitpid(starter, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "the run did not end by its " << mode << " while the exec was under way";
        }
        // The exec takes 4 s; a program still running well after it runs on.
        for (int i = 0; i < 1000 && running(program); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(running(program)) << "the program runs on after its run ended";
        EXPECT_FALSE(std::filesystem::exists(marker + ".done")) << "the exec went ahead after the run ended";
        ::kill(program, SIGKILL);
        std::filesystem::remove(marker);
        std::filesystem::remove(marker + ".done");
    }
}

// What left the program's group (a process in a session of its own) ends with
// the run as the group does: at the run's time-out, and when its starter is
// killed.
TEST(Process, DescendantsThatLeftTheGroupEndWithTheRun) {
    if (!process::find_program("setsid")) GTEST_SKIP() << "no setsid program on this machine";
    for (const bool starter_killed : {false, true}) {
        SCOPED_TRACE(starter_killed ? "starter killed" : "time-out");
        const std::string pid_file =
            (std::filesystem::temp_directory_path() / ("left_group_" + std::to_string(::getpid()))).string();
        std::filesystem::remove(pid_file);
        const std::string script =
            "setsid sleep 300 & echo $! > " + pid_file + ".tmp; mv " + pid_file + ".tmp " + pid_file + "; sleep 300";
        const pid_t starter = ::fork();
        ASSERT_GE(starter, 0);
        if (starter == 0) {
            try {
                sh(script, {.timeout = starter_killed ? 600s : 3s});
            } catch (const common::TimeoutError &) {
                ::_exit(0);
            } catch (...) {
            }
            ::_exit(1);
        }
        for (int i = 0; i < 1000 && !std::filesystem::exists(pid_file); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(std::filesystem::exists(pid_file));
        const pid_t escaped = std::stoi(read_all(pid_file));
        // Once in its own session it runs sleep.
        for (int i = 0; i < 500 && read_all("/proc/" + std::to_string(escaped) + "/comm") != "sleep\n"; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_NE(::getsid(escaped), ::getsid(0)) << "the descendant never left the session";
        int status = 0;
        if (starter_killed) ::kill(starter, SIGKILL);
        ::waitpid(starter, &status, 0);
        if (!starter_killed) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no time-out";
        for (int i = 0; i < 500 && running(escaped); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(running(escaped)) << "a process in a session of its own outlived the run";
        ::kill(escaped, SIGKILL);
        std::filesystem::remove(pid_file);
    }
}

namespace {

// A file name of its own below the temporary folder, for a script to leave a
// process id in.
std::string scratch_file(const std::string &what) {
    static int made = 0;
    return (std::filesystem::temp_directory_path() /
            (what + "_" + std::to_string(::getpid()) + "_" + std::to_string(++made)))
        .string();
}

// The id a script wrote to `path` (written whole: to a temporary name, then
// renamed), 0 when none is there.
pid_t pid_in(const std::string &path) {
    const std::string text = read_all(path);
    return text.empty() ? 0 : static_cast<pid_t>(std::stoi(text));
}

bool ends(pid_t pid) {
    for (int i = 0; i < 500 && running(pid); ++i) std::this_thread::sleep_for(10ms);
    return !running(pid);
}

// `command &`, its id left in `pid_file`.
std::string in_background(const std::string &command, const std::string &pid_file) {
    return command + " & echo $! > " + pid_file + ".tmp; mv " + pid_file + ".tmp " + pid_file;
}

}  // namespace

// A program that ends by itself takes with it everything it started: a
// background child in its group, one that left the group for a session of
// its own, whether or not it holds the output pipe. The run answers when the
// program ended (its status and its output), not at its deadline.
TEST(Process, ProgramEndingByItselfEndsEverythingItStarted) {
    struct Case {
        const char *name;
        std::string command;
    };
    std::vector<Case> cases = {
        {"in the group, holding the output pipe", "sleep 41"},
        {"in the group, output elsewhere", "sleep 41 >/dev/null 2>&1"},
    };
    if (process::find_program("setsid")) {
        cases.push_back({"in a session of its own, holding the output pipe", "setsid sleep 41"});
        cases.push_back({"in a session of its own, output elsewhere", "setsid sleep 41 >/dev/null 2>&1"});
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pid_file = scratch_file("program_end");
        // The deadline is far beyond the program's own end: a run that waited
        // for the background child would end by it.
        process::Result r;
        EXPECT_NO_THROW(
            r = sh(in_background(c.command, pid_file) + "; echo left; echo behind >&2; exit 7", {.timeout = 20s}));
        EXPECT_EQ(r.exit_status, 7);
        EXPECT_EQ(r.out, "left\n");
        EXPECT_EQ(r.err, "behind\n");
        const pid_t child = pid_in(pid_file);
        ASSERT_GT(child, 0);
        EXPECT_TRUE(ends(child)) << "the background child outlived the run";
        ::kill(child, SIGKILL);
        std::filesystem::remove(pid_file);
    }
}

namespace {

// SIGCHLD ignored for one scope, as some servers set it to have their
// children reaped by the kernel: no child of this process is left to wait for.
struct SigchldIgnored {
    struct sigaction saved {};
    SigchldIgnored() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGCHLD, &ignore, &saved);
    }
    ~SigchldIgnored() { ::sigaction(SIGCHLD, &saved, nullptr); }
};

}  // namespace

// A guard killed from outside leaves no group behind: the run ends its
// group itself, at once, and answers the guard's end, whether or not the host
// ignores SIGCHLD (the guard then sends no end report and cannot be waited
// for).
TEST(Process, GuardKilledFromOutsideLeavesNoGroup) {
    for (const bool sigchld_ignored : {false, true}) {
        SCOPED_TRACE(sigchld_ignored ? "SIGCHLD ignored" : "SIGCHLD at its default");
        std::optional<SigchldIgnored> ignored;
        if (sigchld_ignored) ignored.emplace();
        const std::string pid_file = scratch_file("guard_killed");
        std::atomic<int> guard{0};
        process::Options options{.timeout = 20s};
        options.on_start = [&](int started) { guard = started; };
        std::thread killer([&] {
            for (int i = 0; i < 1000 && (guard == 0 || !std::filesystem::exists(pid_file)); ++i)
                std::this_thread::sleep_for(10ms);
            ::kill(guard, SIGKILL);
        });
        process::Result r;
        EXPECT_NO_THROW(r = sh(in_background("sleep 41", pid_file) + "; wait", options));
        killer.join();
        EXPECT_EQ(r.exit_status, -SIGKILL);
        const pid_t child = pid_in(pid_file);
        ASSERT_GT(child, 0);
        EXPECT_TRUE(ends(child)) << "the group outlived its guard";
        EXPECT_TRUE(group_ends(guard));
        ::kill(child, SIGKILL);
        std::filesystem::remove(pid_file);
    }
}

// A host that ignores SIGCHLD gets each run's answer as any other host does:
// the program's status and output when it ends, however it ends, and what it
// left running ended with it.
TEST(Process, RunsAnswerAlikeWhenTheHostIgnoresSigchld) {
    struct Case {
        const char *name;
        std::vector<std::string> argv;
        bool keep_capped;
        int status;
        std::string out;
        bool truncated;
    };
    const Case cases[] = {
        {"ends at once", {"/bin/echo", "hi"}, false, 0, "hi\n", false},
        {"exits with a status", {"/bin/sh", "-c", "echo out; exit 3"}, false, 3, "out\n", false},
        {"killed by a signal", {"/bin/sh", "-c", "echo out; kill -TERM $$"}, false, -SIGTERM, "out\n", false},
        {"leaves a child running", {"/bin/sh", "-c", "sleep 41 & echo out; exit 5"}, false, 5, "out\n", false},
        {"ended at the cap", {"/bin/sh", "-c", "while :; do echo AAAA; done"}, true, -SIGKILL, "AAAA\nAAAA\n", true},
    };
    SigchldIgnored ignored;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int group = 0;
        process::Options options{.timeout = 20s, .max_output_bytes = 10, .keep_capped_output = c.keep_capped};
        options.on_start = [&](int started) { group = started; };
        process::Result r;
        try {
            r = process::run(c.argv, options);
        } catch (const std::exception &e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        EXPECT_EQ(r.exit_status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.truncated, c.truncated);
        EXPECT_TRUE(group_ends(group));
    }
    EXPECT_THROW(process::run({"/nonexistent/bin/hwp5txt"}, {.timeout = 20s}), common::NotFoundError);
}

// A descendant that moves itself into a group holding a process the run did
// not start (the starting process's own group, or a group of its own that such
// a process joined) is ended by its id alone, however the run ends: the
// starter and the rest of its job (the process of that group that the run did
// not start) go on.
TEST(Process, DescendantInAGroupHoldingOthersIsEndedAlone) {
    const std::optional<std::string> python = process::find_program("python3");
    if (!python) GTEST_SKIP() << "no python3 to move a process into another group with";
    // The program's child joins the group named by argv[1] ("own": a group it
    // leads), then the program leaves its id in argv[2], waits for a group of
    // the child's own to be joined (argv[2] + ".joined") and ends, or stays
    // ("stay").
    const std::string program = R"(
import os, sys, time
joined_r, joined_w = os.pipe()
child = os.fork()
if child == 0:
    os.setpgid(0, 0 if sys.argv[1] == "own" else int(sys.argv[1]))
    os.write(joined_w, b"j")
    time.sleep(300)
    os._exit(0)
os.read(joined_r, 1)
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write(str(child))
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
while sys.argv[1] == "own" and not os.path.exists(sys.argv[2] + ".joined"):
    time.sleep(0.01)
if sys.argv[3] == "stay":
    time.sleep(300)
)";
    // What the starter found, as its exit code.
    enum { OK, NOT_AS_EXPECTED, DESCENDANT_RUNS, JOB_ENDED, NOT_JOINED };
    for (const bool own_group : {false, true}) {
        for (const bool stopped : {false, true}) {
            SCOPED_TRACE(std::string(own_group ? "a group of its own, joined" : "the starter's group") + "; " +
                         (stopped ? "the run is stopped" : "the program ends"));
            const std::string pid_file = scratch_file("joined_group");
            const std::string joined_file = pid_file + ".joined";
            // What the run waits for before it ends: the descendant in its group.
            auto in_place = [&] { return own_group ? std::filesystem::exists(joined_file) : pid_in(pid_file) != 0; };
            const pid_t starter = ::fork();
            ASSERT_GE(starter, 0);
            if (starter == 0) {
                // A group of its own, so that nothing of the test's own job is in reach.
                ::setpgid(0, 0);
                const pid_t job = ::fork();
                if (job == 0) {
                    if (own_group) {
                        // The descendant's group joined by a process the run did not start.
                        pid_t descendant = 0;
                        for (int i = 0; i < 6000 && (descendant = pid_in(pid_file)) == 0; ++i)
                            std::this_thread::sleep_for(10ms);
                        if (descendant == 0 || ::setpgid(0, descendant) != 0) ::_exit(1);
                        std::ofstream(joined_file) << "joined";
                    }
                    ::pause();
                    ::_exit(0);
                }
                int stop[2] = {-1, -1};
                std::thread stopper;
                if (stopped) {
                    if (::pipe2(stop, O_NONBLOCK | O_CLOEXEC) != 0) ::_exit(NOT_AS_EXPECTED);
                    process::set_stop_descriptor(stop[0]);
                    stopper = std::thread([&] {
                        for (int i = 0; i < 6000 && !in_place(); ++i) std::this_thread::sleep_for(10ms);
                        const unsigned char term = SIGTERM;
                        ssize_t ignored = ::write(stop[1], &term, 1);
                        (void)ignored;
                    });
                }
                int code = OK;
                try {
                    const auto r =
                        process::run({*python, "-c", program, own_group ? "own" : std::to_string(::getpgrp()), pid_file,
                                      stopped ? "stay" : "end"},
                                     {.timeout = 120s});
                    if (stopped || r.exit_status != 0) code = NOT_AS_EXPECTED;
                } catch (const process::StoppedError &) {
                    if (!stopped) code = NOT_AS_EXPECTED;
                } catch (...) {
                    code = NOT_AS_EXPECTED;
                }
                if (stopper.joinable()) stopper.join();
                const pid_t descendant = pid_in(pid_file);
                if (code == OK && (descendant <= 0 || !in_place())) code = NOT_JOINED;
                if (code == OK && !ends(descendant)) code = DESCENDANT_RUNS;
                if (code == OK && ::waitpid(job, nullptr, WNOHANG) != 0) code = JOB_ENDED;
                ::kill(job, SIGKILL);
                if (descendant > 0) ::kill(descendant, SIGKILL);
                ::_exit(code);
            }
            int status = 0;
            ::waitpid(starter, &status, 0);
            EXPECT_FALSE(WIFSIGNALED(status)) << "the starter was ended by signal " << WTERMSIG(status);
            if (WIFEXITED(status))
                EXPECT_EQ(WEXITSTATUS(status), OK) << "1: the run's answer, 2: the descendant runs on, 3: the "
                                                      "starter's job was ended, 4: the descendant's group never "
                                                      "held the job";
            const pid_t descendant = pid_in(pid_file);
            if (descendant > 0) ::kill(descendant, SIGKILL);
            std::filesystem::remove(pid_file);
            std::filesystem::remove(joined_file);
        }
    }
}

// A program starts with nothing held back, whatever the thread that starts it
// holds (SIGTERM while a handler is put back, a worker thread's mask): its
// status shows an empty mask and a SIGTERM sent to it ends it.
TEST(Process, ProgramStartsWithNoSignalHeldBack) {
    // The shell clears its mask as it starts; Python keeps the one it got.
    const std::optional<std::string> python = process::find_program("python3");
    if (!python) GTEST_SKIP() << "no python3 to show a program's signal mask with";
    // A SIGTERM held back stays pending, and the program exits 9.
    const std::string program = R"(
import os, signal, sys
print(next(line for line in open("/proc/self/status") if line.startswith("SigBlk:")).split()[1], flush=True)
os.kill(os.getpid(), signal.SIGTERM)
sys.exit(9)
)";
    struct Case {
        const char *name;
        std::vector<int> held;
    };
    const Case cases[] = {
        {"SIGTERM", {SIGTERM}},
        {"SIGTERM and others", {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1}},
        {"others only", {SIGINT, SIGUSR2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        process::Result r;
        std::string failure;
        std::thread([&] {
            sigset_t held;
            sigemptyset(&held);
            for (int sig : c.held) sigaddset(&held, sig);
            ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
            try {
                r = process::run({*python, "-c", program}, {.timeout = 60s});
            } catch (const std::exception &e) {
                failure = e.what();
            }
        }).join();
        ASSERT_EQ(failure, "");
        EXPECT_EQ(r.out, "0000000000000000\n") << "the signals held back, as /proc shows them";
        EXPECT_EQ(r.exit_status, -SIGTERM) << r.err;
    }
}
