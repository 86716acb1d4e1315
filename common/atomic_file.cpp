#include "common/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/errors.hpp"
#include "common/file_lock.hpp"
#include "common/paths.hpp"

namespace common::atomic_file {

namespace {

[[noreturn]] void fail(int err, const std::string &path) {
    std::string message = errno_message(err, path);
    if (err == ENOENT) throw NotFoundError(message);
    if (err == EACCES || err == EPERM) throw PermissionError(message);
    throw OSError(message);
}

// FNV-1a: stable across builds and processes, so a later writer recognises
// the leftovers of an earlier one.
uint64_t name_hash(std::string_view s) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::string folder_of(const std::string &path) {
    std::string folder = paths::dirname(path);
    return folder.empty() ? "." : folder;
}

// Removes the temporaries of this target that no live writer holds: a writer
// keeps its temporary locked (common/file_lock's lock) from creation to
// rename, and the lock dies with its process.
void remove_stale(const std::string &folder, const std::string &prefix) {
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> stale;
    while (dirent *entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name.size() == prefix.size() + 6 && name.substr(0, prefix.size()) == prefix) stale.emplace_back(name);
    }
    for (const std::string &name : stale) file_lock::remove_if_unheld(::dirfd(dir), name);
    ::closedir(dir);
}

// Whole on the disk before it takes its name, and the name on the disk after,
// as a folder claim places its files; a file system that cannot sync (EINVAL)
// has nothing to wait for.
bool synced(int fd) { return ::fsync(fd) == 0 || errno == EINVAL; }

void sync_folder(const std::string &folder, const std::string &path) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail(errno, path);
    const bool done = synced(fd);
    const int err = errno;
    ::close(fd);
    if (!done) fail(err, path);
}

}  // namespace

std::string temporary_prefix(const std::string &path) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(name_hash(paths::basename(path))));
    return std::string(".~") + hex + ".";
}

void write(const std::string &path, std::string_view bytes, Sync sync) {
    std::string folder = folder_of(path);
    std::string prefix = temporary_prefix(path);
    remove_stale(folder, prefix);
    std::string tmpl = paths::join(folder, prefix + "XXXXXX");
    const int fd = file_lock::create_locked_temporary(tmpl);
    if (fd < 0) fail(-fd, path);
    auto abandon = [&](int err) {
        ::unlink(tmpl.c_str());
        file_lock::release(fd);
        fail(err, path);
    };
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            abandon(errno);
        }
        done += static_cast<size_t>(n);
    }
    // mkstemp makes the file 0600; give it the permissions an ordinary open()
    // would. The process's file-creation mask is read once (reading it means
    // setting it, which is not safe to repeat while other threads create files).
    static const mode_t mask = [] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }();
    ::fchmod(fd, 0666 & ~mask);
    if (sync == Sync::before_rename && !synced(fd)) abandon(errno);
    // Renamed while still locked, so no cleaner takes a finished file for a leftover.
    if (::rename(tmpl.c_str(), path.c_str()) != 0) abandon(errno);
    // A network file system may report a failed write-back only at the close.
    if (const int err = file_lock::release_and_report(fd); err != 0) fail(err, path);
    if (sync == Sync::before_rename) sync_folder(folder, path);
}

}  // namespace common::atomic_file
