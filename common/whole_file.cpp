#include "common/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.hpp"

namespace common::whole_file {

namespace {

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads `fd` to its end into `out`, which holds the expected size already;
// 0, or the errno of a failed read (EFBIG once past `max_bytes`: a file that
// grows without end, or a device that never ends, stops there). Once the
// expected size is in, the reads go to a small buffer, so the usual last read,
// which finds the end, costs no copy of what was read.
int read_to_end(int fd, std::string &out, uint64_t max_bytes) {
    char more[16384];
    size_t have = 0;
    while (true) {
        const bool beyond = have == out.size();
        char *into = beyond ? more : out.data() + have;
        const size_t room = beyond ? sizeof more : out.size() - have;
        const ssize_t got = ::read(fd, into, room);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) break;
        if (beyond) out.append(more, static_cast<size_t>(got));
        have += static_cast<size_t>(got);
        if (have > max_bytes) return EFBIG;
    }
    out.resize(have);
    return 0;
}

}  // namespace

std::optional<std::string> try_read(const std::string &path, int *error, const ReadOptions &options) {
    auto fail = [error](int err) -> std::optional<std::string> {
        if (error) *error = err;
        return std::nullopt;
    };
    int flags = O_RDONLY | O_CLOEXEC;
    if (options.regular_only) flags |= O_NONBLOCK | O_NOCTTY;
    Descriptor file{::open(path.c_str(), flags)};
    if (file.fd < 0) return fail(errno);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return fail(errno);
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    if (options.regular_only && !S_ISREG(st.st_mode)) return fail(ENODEV);
    const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (size > options.max_bytes) return fail(EFBIG);
    std::string out;
    out.resize(static_cast<size_t>(size));
    if (int err = read_to_end(file.fd, out, options.max_bytes)) return fail(err);
    return out;
}

std::string read(const std::string &path, const ReadOptions &options) {
    int err = 0;
    auto bytes = try_read(path, &err, options);
    if (!bytes) throw_os_error(err, path);
    return std::move(*bytes);
}

}  // namespace common::whole_file
