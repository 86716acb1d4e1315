// The database work of one call (a search, one file's ingestion, a batch run)
// under one budget: after the call's first time-out or lost connection, its
// remaining database work fails at once, instead of every later statement,
// connection test, retry and fallback connection waiting for the server
// again. A stalled server then costs a call about one time-out.
//
// A scope belongs to the thread that opens it. Scopes opened inside one
// another on the same thread nest: a time-out ends the work of every
// enclosing call too (a batch run stops waiting on a stalled server after one
// time-out, whichever file met it), while a lost connection ends only the
// innermost call's (the next file of a batch run connects again). Work done
// outside any scope has no budget: each statement is bounded on its own.
#pragma once

#include <optional>
#include <string>

namespace common::pg {

class CallScope {
  public:
    CallScope();
    ~CallScope();
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;

    // The failure that ended the database work of the calling thread's call
    // (its own or an enclosing call's), if any.
    static std::optional<std::string> failure();
    // Records the failure of the calling thread's call; the first one counts.
    // A time-out ends every enclosing call as well. No effect outside a scope.
    static void record(const std::string &error, bool timed_out);
    // Throws common::OperationalError naming the recorded failure, if any.
    static void check();

  private:
    std::optional<std::string> failure_;
    CallScope *outer_ = nullptr;
};

}  // namespace common::pg
