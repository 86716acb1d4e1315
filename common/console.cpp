#include "common/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "common/errors.hpp"

namespace common::console {
namespace {
std::mutex g_mutex;
std::function<void()> g_before;
}  // namespace

void set_before_write(std::function<void()> hook) { g_before = std::move(hook); }

void write_line(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line += '\n';
    if (g_before) g_before();
    std::lock_guard<std::mutex> lk(g_mutex);
    const char *p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(1, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OSError(std::string("[Errno ") + std::to_string(errno) + "] " + std::strerror(errno));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace common::console
