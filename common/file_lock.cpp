#include "common/file_lock.hpp"

#include <fcntl.h>

#include <cerrno>

namespace common::file_lock {

namespace {

struct flock whole_file_write_lock() {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return fl;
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

}  // namespace common::file_lock
