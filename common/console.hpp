// Standard output as one channel. While the interpreter is up every line goes
// through Python's sys.stdout (as print() does), so a host or a test that
// replaces sys.stdout captures the module's lines with its own; otherwise (C++
// tests, tools, interpreter shutting down) a line leaves in one write to fd 1
// under a lock.
#pragma once

#include <functional>
#include <string_view>

namespace common::console {

// Writes text plus "\n" as one line; `flush` as print(..., flush=True). Throws
// what the stream raised (common::OSError on fd 1).
void write_line(std::string_view text, bool flush = true);

// The Python layer's writer: takes the line (without "\n") and returns false
// when it cannot be used now, so the line goes to fd 1 instead. Called with no
// lock of this unit held.
using Sink = std::function<bool(std::string_view text, bool flush)>;
void set_sink(Sink sink);

}  // namespace common::console
