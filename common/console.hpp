// Standard output as one channel: every line leaves in a single write under a
// lock, after Python's own buffered sys.stdout has been flushed, so lines from
// Python and C++ never mix mid-line.
#pragma once

#include <functional>
#include <string_view>

namespace common::console {

// Writes text plus "\n" to fd 1 in one write. Throws common::OSError if the write fails.
void write_line(std::string_view text);

// Called before each line; the Python layer flushes sys.stdout here when the
// calling thread holds the GIL.
void set_before_write(std::function<void()> hook);

}  // namespace common::console
