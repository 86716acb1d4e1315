/*
 * Puts a line of text on standard output, through a replaceable sink if one is installed and
 * otherwise straight to descriptor 1. The sink's return value decides: true means it took the
 * line, false sends the same text on to the descriptor.
 */
#include "common/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "common/errors.hpp"

namespace common::console {
namespace {
std::mutex g_mutex;
Sink g_sink;  // set once at module load, before any thread writes

void write_fd(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line += '\n';
    // Held over the whole loop, because write() may take only part of a line and another thread's
    // line could otherwise land in the gap.
    std::lock_guard<std::mutex> lk(g_mutex);
    const char *p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(1, p, left);
        if (n < 0) {
            // An interrupted call wrote nothing, so the same bytes are tried again.
            if (errno == EINTR) continue;
            throw OSError(errno_message(errno));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

void set_sink(Sink sink) { g_sink = std::move(sink); }

void write_line(std::string_view text, bool flush) {
    if (g_sink && g_sink(text, flush)) return;
    write_fd(text);
}

}  // namespace common::console
