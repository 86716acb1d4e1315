#include "common/env.hpp"

#include <cstdlib>
#include <mutex>

#include "common/errors.hpp"

namespace common::env {
namespace {

std::mutex g_mutex;
Hooks g_hooks;

// Takes the environment lock without ever waiting on it while holding the GIL.
class Guard {
  public:
    Guard() {
        if (g_mutex.try_lock()) return;
        if (g_hooks.release_gil) token_ = g_hooks.release_gil();
        g_mutex.lock();
        released_ = true;
    }
    ~Guard() {
        g_mutex.unlock();
        if (released_ && g_hooks.restore_gil) g_hooks.restore_gil(token_);
    }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;

  private:
    void *token_ = nullptr;
    bool released_ = false;
};

// Runs a Python writer of the environment under the lock, with the GIL
// released while the lock is waited for (the writer takes the GIL itself).
template <typename Write>
void write_through_python(const Write &write) {
    void *token = g_hooks.release_gil ? g_hooks.release_gil() : nullptr;
    try {
        std::lock_guard<std::mutex> lk(g_mutex);
        write();
    } catch (...) {
        if (g_hooks.restore_gil) g_hooks.restore_gil(token);
        throw;
    }
    if (g_hooks.restore_gil) g_hooks.restore_gil(token);
}

void check_name(std::string_view name) {
    if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        throw ValueError("illegal environment variable name");
}

}  // namespace

std::optional<std::string> get(std::string_view name) {
    // getenv would answer such names for another variable: it stops at a NUL,
    // and "A=B" matches a variable A whose value starts with "B=".
    if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string key(name);
    Guard g;
    const char *v = std::getenv(key.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string get_or(std::string_view name, std::string_view fallback) {
    auto v = get(name);
    return v ? *v : std::string(fallback);
}

void set(std::string_view name, std::string_view value) {
    check_name(name);
    if (value.find('\0') != std::string_view::npos) throw ValueError("embedded null byte");
    std::string k(name), v(value);
    if (g_hooks.python_set) {
        write_through_python([&] { g_hooks.python_set(k, v); });
        return;
    }
    Guard g;
    ::setenv(k.c_str(), v.c_str(), 1);
}

void unset(std::string_view name) {
    std::string k(name);
    if (g_hooks.python_unset) {
        write_through_python([&] { g_hooks.python_unset(k); });
        return;
    }
    Guard g;
    ::unsetenv(k.c_str());
}

void install_hooks(Hooks hooks) {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_hooks = std::move(hooks);
}

}  // namespace common::env
