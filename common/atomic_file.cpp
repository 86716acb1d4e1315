#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/errors.hpp"
#include "common/paths.hpp"

namespace common::atomic_file {

namespace {

[[noreturn]] void fail(int err, const std::string &path) {
    std::string message = errno_message(err, path);
    if (err == ENOENT) throw NotFoundError(message);
    if (err == EACCES || err == EPERM) throw PermissionError(message);
    throw OSError(message);
}

}  // namespace

void write(const std::string &path, std::string_view bytes) {
    std::string folder = paths::dirname(path);
    std::string tmpl = paths::join(folder.empty() ? "." : folder, "." + paths::basename(path) + ".tmp-XXXXXX");
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) fail(errno, path);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(tmpl.c_str());
            fail(err, path);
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
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        fail(err, path);
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        fail(err, path);
    }
}

}  // namespace common::atomic_file
