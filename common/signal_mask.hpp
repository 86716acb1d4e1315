// SIGTERM held back by the threads this code starts. The kernel hands a
// process-wide SIGTERM to any thread that leaves it open; Python runs its
// handlers on the main thread whichever thread took it, so a thread of ours
// that holds it back costs a host nothing, while one that leaves it open
// takes the SIGTERM that comes while the main thread holds it back (a
// handler being put back) and meets whatever action stands at that moment.
// A thread that starts programs through Python (subprocess) must not hold it:
// they would inherit the held mask and could not be ended by SIGTERM; the
// child-process runner (process.hpp) gives its programs an empty mask.
#pragma once

#include <signal.h>

#include <thread>
#include <utility>

namespace common::signal_mask {

// SIGTERM held back on the calling thread for the scope's life; the mask
// before is back after (a SIGTERM that came meanwhile is taken then).
class SigtermHeld {
  public:
    SigtermHeld();
    ~SigtermHeld();
    SigtermHeld(const SigtermHeld &) = delete;
    SigtermHeld &operator=(const SigtermHeld &) = delete;

  private:
    sigset_t before_;
    bool held_;
};

// std::thread(args...), the thread holding SIGTERM back from its first
// instruction: made while the calling thread holds it, whose mask it starts
// with.
template <class... Args>
std::thread thread_holding_sigterm(Args &&...args) {
    SigtermHeld held;
    return std::thread(std::forward<Args>(args)...);
}

}  // namespace common::signal_mask
