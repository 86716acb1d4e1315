#include "plugins/rag/docmill/store/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.hpp"

namespace docmill::store {

class HeldFile {
  public:
    explicit HeldFile(int fd) : fd_(fd) {}
    HeldFile(const HeldFile &) = delete;
    HeldFile &operator=(const HeldFile &) = delete;
    ~HeldFile() { ::close(fd_); }
    int fd() const { return fd_; }

  private:
    int fd_;
};

namespace {

bool same_time(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

ReadFile read_file_identity(const std::string &path) {
    ReadFile out;
    out.path = path;
    // O_PATH: no read permission needed, no open on a network server, and a
    // FIFO or device is not opened; the descriptor still holds the inode.
    int fd = -1;
    do fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    const bool no_descriptor = fd < 0 && (errno == EMFILE || errno == ENFILE);
    std::shared_ptr<const HeldFile> held = fd >= 0 ? std::make_shared<const HeldFile>(fd) : nullptr;
    struct stat st {};
    if (held) {
        if (::fstat(fd, &st) != 0) return out;
    } else if (!no_descriptor || ::stat(path.c_str(), &st) != 0) {
        return out;  // not there (or not to be looked at)
    }
    out.found = true;
    out.device = static_cast<uint64_t>(st.st_dev);
    out.inode = static_cast<uint64_t>(st.st_ino);
    out.change_sec = st.st_ctim.tv_sec;
    out.change_nsec = st.st_ctim.tv_nsec;
    out.size = static_cast<int64_t>(st.st_size);
    out.held = std::move(held);
    return out;
}

bool file_in_place(const ReadFile &file) {
    if (!file.found) return false;
    if (!file.held) {
        const ReadFile now = read_file_identity(file.path);
        return now.found && now.device == file.device && now.inode == file.inode && now.change_sec == file.change_sec &&
               now.change_nsec == file.change_nsec;
    }
    struct stat named {};
    struct stat held {};
    if (::stat(file.path.c_str(), &named) != 0 || ::fstat(file.held->fd(), &held) != 0) return false;
    if (named.st_dev != held.st_dev || !same_time(named.st_ctim, held.st_ctim) || held.st_nlink == 0) return false;
    if (named.st_ino == held.st_ino) return true;
    return (named.st_mode & S_IFMT) == (held.st_mode & S_IFMT) && same_time(named.st_mtim, held.st_mtim) &&
           named.st_size == held.st_size;
}

std::string file_gone_message() {
    return "The file was removed or replaced while it was stored; nothing of it was kept";
}

void require_file_in_place(const ReadFile &file) {
    if (!file_in_place(file)) throw common::RuntimeError(file_gone_message());
}

}  // namespace docmill::store
