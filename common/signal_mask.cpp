/*
 * Blocks SIGTERM for the calling thread while an object lives, restoring the saved mask only if
 * blocking had succeeded.
 */
#include "common/signal_mask.hpp"

#include <pthread.h>

namespace common::signal_mask {

SigtermHeld::SigtermHeld() {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    held_ = ::pthread_sigmask(SIG_BLOCK, &term, &before_) == 0;
}

SigtermHeld::~SigtermHeld() {
    if (held_) ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

}  // namespace common::signal_mask
