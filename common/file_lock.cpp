#include "common/file_lock.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace common::file_lock {

namespace {

struct flock whole_file_write_lock() {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return fl;
}

bool same_inode(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool entry_stat(int dir_fd, const std::string &name, struct stat &st) {
    return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool write_all(int fd, const std::string &data) {
    for (size_t done = 0; done < data.size();) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int try_lock(int fd) {
    struct flock fl = whole_file_write_lock();
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
    if (errno != EINVAL) return errno;
    fl = whole_file_write_lock();
    return ::fcntl(fd, F_SETLK, &fl) == 0 ? 0 : errno;
}

std::optional<bool> held_elsewhere(int fd) {
    struct flock fl = whole_file_write_lock();
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) {
        if (errno != EINVAL) return std::nullopt;
        fl = whole_file_write_lock();
        if (::fcntl(fd, F_GETLK, &fl) != 0) return std::nullopt;
    }
    return fl.l_type != F_UNLCK;
}

namespace {

std::atomic<int> g_refused{0};  // bit 1: links, bit 2: RENAME_NOREPLACE

int rename_no_replace(int dir_fd, const std::string &from, const std::string &to) {
    if (g_refused.load() & 2) return EINVAL;
    return ::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int link_at(int dir_fd, const std::string &from, const std::string &to) {
    if (g_refused.load() & 1) return EPERM;
    return ::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) == 0 ? 0 : errno;
}

}  // namespace

int rename_exclusive(int dir_fd, const std::string &from, const std::string &to) {
    const int renamed = rename_no_replace(dir_fd, from, to);
    if (renamed != EINVAL && renamed != ENOSYS && renamed != EOPNOTSUPP) return renamed;
    // A link never replaces an entry; the old name goes once the new one is
    // there, and only while it still names the file linked: an editor saving
    // by rename may have put a new file under it meanwhile.
    struct stat linked {};
    if (!entry_stat(dir_fd, from, linked)) return errno;
    if (const int linked_err = link_at(dir_fd, from, to); linked_err != 0) return linked_err;
    struct stat now {
    }, made{};
    if (!entry_stat(dir_fd, to, made) || !same_inode(made, linked)) return EBUSY;
    int err = EBUSY;
    if (entry_stat(dir_fd, from, now) && same_inode(now, linked)) {
        if (::unlinkat(dir_fd, from.c_str(), 0) == 0) return 0;
        err = errno;
    }
    // `from` names another file now, or could not be removed: the link goes
    // again, while it is still the one made here.
    if (entry_stat(dir_fd, to, made) && same_inode(made, linked)) ::unlinkat(dir_fd, to.c_str(), 0);
    return err;
}

void refuse_for_tests(Refused refused) { g_refused.store((refused.links ? 1 : 0) | (refused.no_replace_flag ? 2 : 0)); }

int create_locked(int dir_fd, const std::string &name, const std::string &content) {
    const std::string temp = name + ".tmp";
    const int fd = ::openat(dir_fd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -errno;
    auto abandon = [&](int err) {
        struct stat st {
        }, open{};
        if (entry_stat(dir_fd, temp, st) && ::fstat(fd, &open) == 0 && same_inode(st, open))
            ::unlinkat(dir_fd, temp.c_str(), 0);
        ::close(fd);
        return -err;
    };
    const int locked = try_lock(fd);
    // Without locks on the file system it goes on unlocked: nothing can then
    // judge it a leftover, and it stays until its maker removes it.
    if (locked == EAGAIN || locked == EACCES) return abandon(EEXIST);
    struct stat st {
    }, open{};
    // A clean-up that took the new file for a maker's leftover removed it.
    if (!entry_stat(dir_fd, temp, st) || ::fstat(fd, &open) != 0 || !same_inode(st, open)) {
        ::close(fd);
        return -EEXIST;
    }
    if (!write_all(fd, content)) return abandon(errno ? errno : EIO);
    // A reader on another machine of an NFS folder reads it whole.
    if (::fsync(fd) != 0) return abandon(errno);
    const int moved = rename_exclusive(dir_fd, temp, name);
    if (moved != 0) return abandon(moved);
    return fd;
}

}  // namespace common::file_lock
