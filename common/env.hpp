// The one way this code reads and writes the process environment. A mutex makes
// each single read or write atomic; once the Python layer has installed its
// hooks, writes also go through os.environ so Python code sees them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace common::env {

std::optional<std::string> get(std::string_view name);
std::string get_or(std::string_view name, std::string_view fallback);
// Throws common::ValueError for a name Python would refuse (empty, "=", NUL).
void set(std::string_view name, std::string_view value);
void unset(std::string_view name);

struct Hooks {
    // Writes name=value through os.environ; takes the GIL itself.
    std::function<void(const std::string &, const std::string &)> python_set;
    std::function<void(const std::string &)> python_unset;
    // Releases the GIL when the calling thread holds it; the returned token
    // restores it. Lock waits happen with the GIL released so a lock holder
    // that needs the GIL can always get it.
    std::function<void *()> release_gil;
    std::function<void(void *)> restore_gil;
};
void install_hooks(Hooks hooks);

}  // namespace common::env
