#include "services/report/plancraft/output/placed_file.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace plancraft::output {

namespace {

std::atomic<bool> g_generation_refused{false};

int open_retrying(const std::string &path, int flags) {
    int fd;
    do fd = ::open(path.c_str(), flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// The descriptor must be open for reading or writing: an O_PATH one is
// refused. The answer is taken as a long, the size the request declares:
// most file systems write an int into it, but FUSE copies out what the
// request's size says.
std::optional<uint64_t> generation_of(int fd) {
    if (g_generation_refused.load()) return std::nullopt;
    long generation = 0;
    if (::ioctl(fd, FS_IOC_GETVERSION, &generation) != 0) return std::nullopt;
    return static_cast<uint64_t>(generation);
}

bool looks_placed(const struct stat &st, const PlacedFile &file) {
    return static_cast<uint64_t>(st.st_dev) == file.device && static_cast<uint64_t>(st.st_ino) == file.inode &&
           static_cast<int64_t>(st.st_size) == file.size && st.st_ctim.tv_sec == file.change_sec &&
           st.st_ctim.tv_nsec == file.change_nsec;
}

}  // namespace

PlacingFile::PlacingFile(const std::string &temporary) {
    // Not followed: a link the writer left is not the file given the name.
    // O_NONBLOCK: whatever the writer left there, opening it never waits.
    fd_ = open_retrying(temporary, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    readable_ = fd_ >= 0;
    // A file the process may not read still has an inode, change time and size.
    if (fd_ < 0 && errno == EACCES) fd_ = open_retrying(temporary, O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

PlacingFile::~PlacingFile() {
    if (fd_ >= 0) ::close(fd_);
}

PlacingFile::PlacingFile(PlacingFile &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), readable_(std::exchange(other.readable_, false)) {}

PlacingFile &PlacingFile::operator=(PlacingFile &&other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(readable_, other.readable_);
    return *this;
}

std::optional<PlacedFile> PlacingFile::placed() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_nlink == 0) return std::nullopt;
    PlacedFile file;
    file.device = static_cast<uint64_t>(st.st_dev);
    file.inode = static_cast<uint64_t>(st.st_ino);
    file.size = static_cast<int64_t>(st.st_size);
    file.change_sec = st.st_ctim.tv_sec;
    file.change_nsec = st.st_ctim.tv_nsec;
    if (readable_) file.generation = generation_of(fd_);
    return file;
}

bool placed_at(const PlacedFile &file, const std::string &path) {
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || !looks_placed(named, file)) return false;
    if (!file.generation) return true;
    // Only a file that looks like the one placed is opened; the look is
    // taken again through the descriptor, so the generation asked is of a
    // file that still does.
    const int fd = open_retrying(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat opened {};
    const bool same = ::fstat(fd, &opened) == 0 && looks_placed(opened, file) && generation_of(fd) == file.generation;
    ::close(fd);
    return same;
}

void refuse_generation_for_tests(bool refused) { g_generation_refused.store(refused); }

}  // namespace plancraft::output
