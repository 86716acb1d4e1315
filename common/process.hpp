// Runs a program as a child process: an argument vector (no shell), both
// output pipes drained together so neither can fill and stall the child, a
// time-out after which the child's whole process group is killed, and a cap on
// the bytes kept from its output. Everything the program started ends when
// the program ends, and with the process that started it, however that
// process ends; and a process told to stop (see set_stop_descriptor) ends its
// runs at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"

namespace common::process {

struct Options {
    std::chrono::milliseconds timeout{std::chrono::seconds(120)};
    size_t max_output_bytes = size_t{256} << 20;  // stdout and stderr together
    std::string cwd;                              // the child's working directory; "" keeps the caller's
    // The child's environment is the caller's whole environment with these
    // changes: names set (replacing what the caller has) and names removed.
    std::vector<std::pair<std::string, std::string>> env_set;
    std::vector<std::string> env_unset;
    // Called with the child's id (also its process group's) once it runs, so a
    // caller can end the group from another thread.
    std::function<void(int pid)> on_start;
    // What passing max_output_bytes does: by default the run fails (run()
    // below); when set, the output up to the cap is kept, the child's process
    // group is ended and the run returns with Result::truncated set. For a
    // reader whose useful text comes first and whose excess is known garbage.
    bool keep_capped_output = false;
};

// A run ended because the process was told to stop (set_stop_descriptor).
struct StoppedError : Error {
    using Error::Error;
};

struct Result {
    int exit_status = 0;     // the exit code, or minus the signal that ended the child
    std::string out;         // standard output, as bytes
    std::string err;         // standard error, as bytes
    bool truncated = false;  // the output reached the cap and the child was ended (keep_capped_output)
};

// shutil.which(name): a name holding "/" is taken as it is when it names an
// executable regular file; otherwise the first folder of PATH (os.defpath when
// PATH is unset; an empty entry is the working folder) holding an executable
// regular file of that name gives its path. nullopt when none does.
std::optional<std::string> find_program(const std::string &name);

// argv[0] is the program's path; it is not looked up on PATH (find_program does). Standard input is
// inherited. Throws common::NotFoundError / common::PermissionError /
// common::OSError when the program cannot be started, common::TimeoutError when
// it outlives the time-out, and common::ValueError when its output passes the
// cap (unless Options::keep_capped_output), and StoppedError when the process
// was told to stop; in the last three cases its process group has been killed
// and reaped.
//
// The child (the id on_start gives, leading its own process group) is a small
// guard program (docmill-process-guard, started by posix_spawn: nothing of the
// caller is copied) that runs the program in the same group and reports the
// program's exit as its own: its status, or its signal. The program starts as
// a fresh program does, from whichever thread: no signal held back (whatever
// the calling thread holds), SIGPIPE and SIGCHLD at their defaults, and what
// the caller ignores otherwise still ignored, as across an exec. Its start is
// awaited within the time-out and the stop too. When the program ends, when
// the process that started it ends first (at any moment, by any signal and
// from any thread), or when the run ends early (time-out, stop, cap), the
// guard ends the whole group and every process the program started that left
// it (setsid), as their subreaper, and reaps them before it exits: a run
// answers when its program ended (its status and the output it left), never
// later for what it left running. The guard signals nothing but what the
// program started: one that joined a group holding other processes (the
// caller's own) is ended alone, its group left as it is. A guard ended from
// outside takes what is left of its group with it. The answer is the same
// whatever the caller does with SIGCHLD: the guard reports the program's end
// to it, so a guard the kernel reaped (SIGCHLD ignored) or another waiter of
// the caller did still answers. The guard run is the one of the import tree the
// module holding this code was loaded from (at the tree's root, where the
// build stages it).
Result run(const std::vector<std::string> &argv, const Options &options = {});

// A descriptor (non-blocking) that becomes readable when the process is told
// to stop, each byte read from it being the number of a signal, as Python's
// signal wake-up descriptor is written. Once SIGINT or SIGTERM has been read,
// every run under way ends its child's group and throws StoppedError, and so
// does every later run, until the descriptor is set again. -1: none (the
// default; a host's own signals then never end a run).
void set_stop_descriptor(int fd);

// Output as text: strict UTF-8 (common::UnicodeDecodeError naming the first bad
// byte otherwise), with "\r\n" and "\r" turned into "\n".
std::string text_output(std::string_view bytes);

}  // namespace common::process
