// See owned_folder.hpp.
#include "common/owned_folder.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>

#include "common/file_lock.hpp"
#include "common/paths.hpp"

namespace common::owned_folder {

namespace {

// Covers the gap between making a folder and creating its lock file.
constexpr double UNLOCKED_GRACE_SECONDS = 60;

}  // namespace

std::optional<pid_t> owner_of(std::string_view name, std::string_view prefix) {
    if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::string_view rest = name.substr(prefix.size());
    const size_t dash = rest.find('-');
    // At most nine digits are taken, so the number cannot overflow below. With prefix "tmp-", the
    // name "tmp-1234-AbC9xZ" has its dash at 4 and gives 1234.
    if (dash == 0 || dash == std::string_view::npos || dash > 9) return std::nullopt;
    const std::string_view digits = rest.substr(0, dash), suffix = rest.substr(dash + 1);
    if (suffix.size() != 6) return std::nullopt;
    long pid = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    for (char c : suffix)
        if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
    if (pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool owner_gone(const std::string &path, pid_t owner, const struct stat &st) {
    const std::string lock = paths::join(path, LOCK_NAME);
    // O_NOFOLLOW refuses a symbolic link in place of the lock, and O_NONBLOCK keeps the open from
    // hanging on a FIFO.
    const int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT) return false;
        // Signal 0 only tests for the process. Success or EPERM means that one with this id
        // exists, so only ESRCH goes on to the age test.
        if (::kill(owner, 0) == 0 || errno != ESRCH) return false;
        return static_cast<double>(::time(nullptr) - st.st_mtime) > UNLOCKED_GRACE_SECONDS;
    }
    // A lock file this process holds is judged by its notes, never opened
    // for a lock a classic process lock would not show (common/file_lock).
    struct stat lst {};
    std::optional<bool> held;
    if (::fstat(fd, &lst) == 0 && S_ISREG(lst.st_mode) && lst.st_uid == ::geteuid() && !file_lock::held_here(lst))
        held = file_lock::held_elsewhere(fd);
    ::close(fd);
    // held stays empty when the checks above fail, and that counts as in use.
    return held && !*held;
}

}  // namespace common::owned_folder
