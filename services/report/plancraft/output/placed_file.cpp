#include "services/report/plancraft/output/placed_file.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace plancraft::output {

namespace {

std::atomic<bool> g_generation_refused{false};

// A path-only descriptor: opening it opens nothing of the file (a FIFO's
// writer is not woken, a device is not started), needs no permission on the
// file, and a link is taken as the link, never followed.
int open_path(const std::string &path) {
    int fd;
    do fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// What is kept of the regular file `fd` leads to, the generation aside;
// nullopt for anything else, or for a file no name leads to any more.
std::optional<PlacedFile> look_through(int fd) {
    PlacedFile file;
    struct statx stx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &stx) == 0) {
        constexpr unsigned NEEDED = STATX_TYPE | STATX_NLINK | STATX_INO | STATX_SIZE | STATX_MTIME;
        if ((stx.stx_mask & NEEDED) != NEEDED || !S_ISREG(stx.stx_mode) || stx.stx_nlink == 0) return std::nullopt;
        file.device = static_cast<uint64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor));
        file.inode = stx.stx_ino;
        file.size = static_cast<int64_t>(stx.stx_size);
        file.modify_sec = stx.stx_mtime.tv_sec;
        file.modify_nsec = stx.stx_mtime.tv_nsec;
        if (stx.stx_mask & STATX_BTIME) file.birth = std::make_pair(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
        return file;
    }
    // A kernel without statx, or a sandbox that refuses it: no birth time to be had.
    if (errno != ENOSYS && errno != EPERM) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0) return std::nullopt;
    file.device = static_cast<uint64_t>(st.st_dev);
    file.inode = static_cast<uint64_t>(st.st_ino);
    file.size = static_cast<int64_t>(st.st_size);
    file.modify_sec = st.st_mtim.tv_sec;
    file.modify_nsec = st.st_mtim.tv_nsec;
    return file;
}

// The file system's generation of the regular file behind the path-only
// descriptor `fd`. The request is refused on a path-only descriptor, so the
// file is opened for reading through it a moment (/proc reopens the very
// inode the descriptor holds, whatever took its name since); nullopt where
// the file may not be read, /proc is not there or the request is refused.
// The answer is taken as a long, the size the request declares: most file
// systems write an int into it, but FUSE copies out what the request's size
// says.
std::optional<uint64_t> generation_of(int fd) {
    if (g_generation_refused.load()) return std::nullopt;
    char through[40];
    std::snprintf(through, sizeof through, "/proc/self/fd/%d", fd);
    int readable;
    do readable = ::open(through, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (readable < 0 && errno == EINTR);
    if (readable < 0) return std::nullopt;
    long generation = 0;
    const bool given = ::ioctl(readable, FS_IOC_GETVERSION, &generation) == 0;
    ::close(readable);
    if (!given) return std::nullopt;
    return static_cast<uint64_t>(generation);
}

bool same_file(const PlacedFile &now, const PlacedFile &file) {
    return now.device == file.device && now.inode == file.inode && now.size == file.size &&
           now.modify_sec == file.modify_sec && now.modify_nsec == file.modify_nsec && now.birth == file.birth;
}

}  // namespace

PlacingFile::PlacingFile(const std::string &temporary) {
    // A link the writer left is not the file given the name: it is no
    // regular file, and nothing is kept of it.
    fd_ = open_path(temporary);
    if (fd_ >= 0 && look_through(fd_)) generation_ = generation_of(fd_);
}

PlacingFile::~PlacingFile() {
    if (fd_ >= 0) ::close(fd_);
}

PlacingFile::PlacingFile(PlacingFile &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), generation_(std::exchange(other.generation_, std::nullopt)) {}

PlacingFile &PlacingFile::operator=(PlacingFile &&other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(generation_, other.generation_);
    return *this;
}

std::optional<PlacedFile> PlacingFile::placed() const {
    if (fd_ < 0) return std::nullopt;
    std::optional<PlacedFile> file = look_through(fd_);
    if (file) file->generation = generation_;
    return file;
}

bool placed_at(const PlacedFile &file, const std::string &path) {
    const int fd = open_path(path);
    if (fd < 0) return false;
    const std::optional<PlacedFile> now = look_through(fd);
    bool same = now && same_file(*now, file);
    // Asked only of a file that looks like the one placed, through the
    // descriptor it was looked at by.
    if (same && file.generation) {
        const std::optional<uint64_t> generation = generation_of(fd);
        same = !generation || *generation == *file.generation;
    }
    ::close(fd);
    return same;
}

void refuse_generation_for_tests(bool refused) { g_generation_refused.store(refused); }

}  // namespace plancraft::output
