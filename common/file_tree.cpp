/*
 * Lists and changes folder trees, and copies single files into them. The walk and the path tests
 * work on path strings, while OpenFolder keeps a descriptor and resolves names against it, so a
 * folder renamed or swapped on the way does not redirect a later step. Tree descent and removal
 * are built from child(), which hands back a new OpenFolder owning its own descriptor. The copy
 * takes an OpenFolder as destination and first tries an unnamed file, then a named one. Failed
 * system calls that end an operation are thrown as OSError through one helper.
 */
#include "common/file_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace common::file_tree {

namespace {

[[noreturn]] void fail(int err, const std::string &path) { throw OSError(errno_message(err, path)); }

// A failed stat counts as "not this kind", so a missing entry, a broken link looked at with
// `follow`, or an unreadable path answers false rather than throwing.
bool stat_kind(const std::string &path, mode_t kind, bool follow) {
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return false;
    return (st.st_mode & S_IFMT) == kind;
}

// One listed entry as os.walk sorts it: a folder (a link to one included), else a file.
struct Sorted {
    // Both flags are set for a link to a folder; walk() tells it from a real folder by `link`.
    bool folder = false;
    bool link = false;
};

// The listing's own type spares a stat for plain files and folders; a link needs one to learn what
// it points at.
Sorted sort_entry(const std::string &folder, const paths::FolderEntry &entry) {
    const std::string full = paths::join(folder, entry.name);
    Sorted s;
    if (entry.type == DT_DIR) {
        s.folder = true;
    } else if (entry.type == DT_LNK) {
        s.link = true;
        // A broken link or a link to a file leaves `folder` false, so it is reported among the
        // files.
        s.folder = stat_kind(full, S_IFDIR, true);
    } else if (entry.type == DT_UNKNOWN) {
        // Some file systems report no type in the listing. The entry is then looked at twice:
        // itself, to see a link, and through the link, to see a folder.
        s.link = stat_kind(full, S_IFLNK, false);
        s.folder = stat_kind(full, S_IFDIR, true);
    }
    return s;
}

}  // namespace

void walk(const std::string &top, const std::function<void(WalkedFolder &)> &visit) {
    auto entries = paths::list_folder(top);
    if (!entries) return;
    WalkedFolder here;
    here.path = top;
    for (const auto &entry : *entries) {
        const Sorted s = sort_entry(top, entry);
        if (!s.folder)
            here.files.push_back({entry.name, s.link});
        else if (s.link)
            here.folder_links.push_back(entry.name);
        else
            here.folders.push_back(entry.name);
    }
    // The visitor runs before the loop below reads `here.folders`, so its removals take effect.
    // Visiting after the descent would make them useless.
    visit(here);
    for (const auto &name : here.folders) {
        const std::string path = paths::join(top, name);
        // Looked at again at the moment of entering: a folder swapped for a link
        // since the listing stays outside the walk.
        if (stat_kind(path, S_IFLNK, false)) continue;
        walk(path, visit);
    }
}

bool has_supported_ending(std::string_view name, const std::vector<std::string> &endings) {
    // Full case mapping can turn a non-ASCII letter into an ASCII one (KELVIN
    // SIGN into "k" of ".kt"), so the ending is tested on the lowered whole name.
    const std::string lowered = text::is_valid_utf8(name) ? text::lower(name) : text::ascii_lower(name);
    // For "A.KT" and ".kt" the lowered name has 4 characters, so the last 3, from index 1, are
    // compared. The size test comes first because the unsigned subtraction would wrap for a name
    // shorter than the ending.
    for (const auto &ending : endings)
        if (lowered.size() >= ending.size() &&
            lowered.compare(lowered.size() - ending.size(), ending.size(), ending) == 0)
            return true;
    return false;
}

void walk_folder(const std::string &folder, const std::vector<std::string> &endings, std::vector<std::string> &out,
                 const std::function<void(WalkedFolder &)> &visit) {
    walk(folder, [&](WalkedFolder &f) {
        // An empty function would throw when called, hence the test. The visitor goes first, so
        // files it drops from the list are not collected.
        if (visit) visit(f);
        for (const auto &file : f.files)
            if (has_supported_ending(file.name, endings)) out.push_back(paths::abspath(paths::join(f.path, file.name)));
    });
}

// ---- realpath ---------------------------------------------------------------------------

std::string realpath(const std::string &path) {
    std::string abs = paths::abspath(path);
    // The longest leading part that resolves; what follows it is kept as written.
    std::string head = abs, tail;
    // Moves the last component from `head` to `tail` until `head` resolves. With /a/l a link to /b
    // and no x in /b, "/a/l/x/y" fails, then "/a/l/x" with tail "y", then "/a/l" gives "/b" with
    // tail "x/y": the result is "/b/x/y".
    while (true) {
        char buf[PATH_MAX];
        if (::realpath(head.c_str(), buf))
            return tail.empty() ? std::string(buf) : paths::normpath(paths::join(buf, tail));
        // Nothing is left to shorten, so the absolute path is returned unresolved; without this
        // stop the loop would not end at the root.
        if (head == "/" || head.empty()) return abs;
        const std::string name = paths::basename(head);
        tail = tail.empty() ? name : paths::join(name, tail);
        head = paths::dirname(head);
    }
}

bool within(std::string_view path, std::string_view folder) {
    if (path == folder) return true;
    // The root already ends in its slash, so the separator test below would look one character too
    // far: in "/a" index 1 holds "a".
    if (folder == "/") return path.starts_with("/");
    // The separator test keeps siblings out: "/a/bc" starts with "/a/b", but index 4 holds "c",
    // not a slash. The size test comes first so that the index exists.
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

bool strictly_below(std::string_view path, std::string_view folder) { return path != folder && within(path, folder); }

// ---- OpenFolder ---------------------------------------------------------------------------

OpenFolder::~OpenFolder() {
    if (fd_ >= 0) ::close(fd_);
}

// The source is left at -1, which the destructor skips, so one object closes the descriptor.
OpenFolder::OpenFolder(OpenFolder &&other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

OpenFolder &OpenFolder::operator=(OpenFolder &&other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

OpenFolder OpenFolder::open(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail(errno, path);
    return OpenFolder(fd, path);
}

std::string OpenFolder::below(const std::string &name) const { return paths::join(path_, name); }

struct stat OpenFolder::status() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) fail(errno, path_);
    return st;
}

OpenFolder OpenFolder::child(const std::string &name) const {
    // O_NOFOLLOW guards only the last component of a path, so a name with several components could
    // still pass through a link.
    if (!paths::is_entry_name(name)) fail(EINVAL, below(name));
    int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail(errno, below(name));
    return OpenFolder(fd, below(name));
}

bool OpenFolder::make_child(const std::string &name, mode_t mode) const {
    if (!paths::is_entry_name(name)) fail(EINVAL, below(name));
    if (::mkdirat(fd_, name.c_str(), mode) == 0) return true;
    // EEXIST is given for an entry of whatever kind, so false does not mean that a folder is
    // there.
    if (errno == EEXIST) return false;
    fail(errno, below(name));
}

OpenFolder OpenFolder::child_made(const std::string &name) const {
    // Whether the entry was made now or existed is ignored: child() opens it and throws if it is a
    // link or not a folder.
    make_child(name);
    return child(name);
}

OpenFolder OpenFolder::descend(const std::vector<std::string> &parts) const {
    // `at` closes its descriptor when it is replaced or destroyed, so it starts from a duplicate
    // and this folder's own stays open. With no parts the result is a second handle on the same
    // folder.
    int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) fail(errno, path_);
    OpenFolder at(fd, path_);
    // Assigning closes the level just left, so a deep path does not pile up descriptors.
    for (const auto &part : parts) at = at.child(part);
    return at;
}

std::optional<struct stat> OpenFolder::entry(const std::string &name) const {
    struct stat st {};
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
    if (errno == ENOENT) return std::nullopt;
    fail(errno, below(name));
}

namespace {

// Hands each entry name of the folder `fd` (but "." and "..") to `take`
// until it returns false.
void read_names(int folder_fd, const std::string &path, const std::function<bool(std::string_view)> &take) {
    // Opened afresh because closedir() closes the descriptor it was given, and because a duplicate
    // would share its read position: a second listing would start where the first ended.
    int fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail(errno, path);
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        // Saved first, as close() may change errno.
        const int err = errno;
        ::close(fd);
        fail(err, path);
    }
    // readdir() returns null both at the end and on an error, and only errno tells them apart. It
    // is cleared again after each entry because `take` may have set it.
    errno = 0;
    while (const dirent *e = ::readdir(dir)) {
        std::string_view n(e->d_name);
        if (n != "." && n != ".." && !take(n)) break;
        errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    if (err) fail(err, path);
}

}  // namespace

std::vector<std::string> OpenFolder::names() const {
    std::vector<std::string> out;
    read_names(fd_, path_, [&](std::string_view n) {
        out.emplace_back(n);
        return true;
    });
    return out;
}

bool OpenFolder::is_empty() const {
    bool empty = true;
    // The assignment yields false, which stops the reading at the first entry.
    read_names(fd_, path_, [&](std::string_view) { return empty = false; });
    return empty;
}

void OpenFolder::remove_entry(const std::string &name) const {
    if (!paths::is_entry_name(name)) fail(EINVAL, below(name));
    // Flag 0 makes unlinkat() refuse a folder, so this cannot take one away by mistake.
    if (::unlinkat(fd_, name.c_str(), 0) != 0) fail(errno, below(name));
}

void OpenFolder::remove_empty_folder(const std::string &name) const {
    if (!paths::is_entry_name(name)) fail(EINVAL, below(name));
    if (::unlinkat(fd_, name.c_str(), AT_REMOVEDIR) != 0) fail(errno, below(name));
}

void OpenFolder::remove_tree(const std::string &name) const {
    OpenFolder inner = child(name);  // refuses a link at `name`
    // The names are gathered in full before the first removal, so deleting does not disturb the
    // listing. Each level keeps its folder open while it recurses, so depth costs descriptors. An
    // error partway leaves what was already removed gone.
    for (const auto &entry_name : inner.names()) {
        auto st = inner.entry(entry_name);
        // The entry vanished since the listing, which is what was wanted anyway.
        if (!st) continue;
        if (S_ISDIR(st->st_mode))
            inner.remove_tree(entry_name);
        else
            inner.remove_entry(entry_name);
    }
    // Fails if something was added to the folder after its names were read.
    remove_empty_folder(name);
}

// ---- the copy ---------------------------------------------------------------------------------

namespace {

// Closes at scope end, exceptions included. Do not copy it: both copies would close the same
// number.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

void copy_bytes(int from, int to, const std::string &source, const std::string &dest) {
    std::unique_ptr<char[]> buf(new char[1 << 20]);
    while (true) {
        ssize_t n = ::read(from, buf.get(), 1 << 20);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, source);
        }
        if (n == 0) return;
        // write() may take fewer bytes than asked: if 4096 of 10000 go out, `done` is 4096 and the
        // next call offers the remaining 5904.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(to, buf.get() + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                fail(errno, dest);
            }
            done += w;
        }
    }
}

// The extended attributes the destination accepts; those it refuses (another
// namespace, no support, no permission) are passed over, as copy2 does.
void copy_xattrs(int from, int to, const std::string &source) {
    // A null buffer asks for the size; the second call fetches the names. The list may have shrunk
    // in between, hence the resize; if it grew, the call fails and the copy with it.
    ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size < 0) {
        if (errno == ENOTSUP || errno == ENODATA || errno == EPERM || errno == EACCES) return;
        fail(errno, source);
    }
    if (size == 0) return;
    std::string list(static_cast<size_t>(size), '\0');
    size = ::flistxattr(from, list.data(), list.size());
    if (size < 0) fail(errno, source);
    list.resize(static_cast<size_t>(size));
    // The list holds names ended by a zero byte: "user.a", "user.b" take 7 bytes each, so `pos`
    // goes 0, 7, 14 and stops at the size.
    for (size_t pos = 0; pos < list.size();) {
        const std::string name(list.c_str() + pos);
        pos += name.size() + 1;
        ssize_t vs = ::fgetxattr(from, name.c_str(), nullptr, 0);
        if (vs < 0) continue;
        std::string value(static_cast<size_t>(vs), '\0');
        vs = ::fgetxattr(from, name.c_str(), value.data(), value.size());
        // An attribute removed or grown since its size was asked is left out, without failing the
        // copy.
        if (vs < 0) continue;
        if (::fsetxattr(to, name.c_str(), value.data(), static_cast<size_t>(vs), 0) != 0) {
            if (errno == ENOTSUP || errno == EPERM || errno == EACCES || errno == EINVAL || errno == ENODATA) continue;
            fail(errno, source);
        }
    }
}

// The order matters: writing content changes the modification time and can clear set-id bits, so
// mode and times come after it, times last.
void copy_into(int from, int to, const struct stat &st, const std::string &source, const std::string &dest) {
    copy_bytes(from, to, source, dest);
    copy_xattrs(from, to, source);
    // Keeps the permission, set-id and sticky bits and drops the file type: 0100644 becomes 0644.
    // fchmod() is not narrowed by the umask, unlike a mode given at creation.
    if (::fchmod(to, st.st_mode & 07777) != 0) fail(errno, dest);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(to, times) != 0) fail(errno, dest);
}

}  // namespace

std::string copy_file_into(const std::string &source, bool follow_source, const OpenFolder &dest,
                           const std::function<std::optional<std::string>(int attempt)> &name_for) {
    Fd from;
    // O_NONBLOCK: a named pipe given a document's name must not hang the open.
    from.fd = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_source ? 0 : O_NOFOLLOW));
    if (from.fd < 0) fail(errno, source);
    struct stat st {};
    // Asked of the open descriptor, not the path, so the file judged is the file read.
    if (::fstat(from.fd, &st) != 0) fail(errno, source);
    if (!S_ISREG(st.st_mode)) throw OSError("not a regular file: " + text::repr(source));
    const int flags = ::fcntl(from.fd, F_GETFL);
    // Non-blocking mode was wanted for the open alone; the reads go back to ordinary behaviour.
    if (flags >= 0) ::fcntl(from.fd, F_SETFL, flags & ~O_NONBLOCK);

    // An unnamed file linked in once whole: no reader ever sees half a copy, and
    // the link fails rather than replace an entry that exists.
    Fd tmp;
    tmp.fd = ::openat(dest.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (tmp.fd >= 0) {
        copy_into(from.fd, tmp.fd, st, source, dest.path());
        const std::string proc = "/proc/self/fd/" + std::to_string(tmp.fd);
        std::string last;
        for (int attempt = 0;; ++attempt) {
            std::optional<std::string> name = name_for(attempt);
            if (!name) fail(EEXIST, paths::join(dest.path(), last));
            if (!paths::is_entry_name(*name)) fail(EINVAL, paths::join(dest.path(), *name));
            // The /proc entry is a link to the unnamed file, and AT_SYMLINK_FOLLOW makes linkat()
            // name the file itself. A taken name gives EEXIST, and the loop asks for the next one;
            // the content is not copied again.
            if (::linkat(AT_FDCWD, proc.c_str(), dest.fd(), name->c_str(), AT_SYMLINK_FOLLOW) == 0) return *name;
            if (errno != EEXIST) {
                // Without /proc the unnamed file cannot be named: the named
                // route below copies again from the start.
                if (attempt == 0 && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0) break;
                fail(errno, paths::join(dest.path(), *name));
            }
            last = *name;
        }
        // The first copy read the source to its end; without the rewind the second would be empty.
        if (::lseek(from.fd, 0, SEEK_SET) != 0) fail(errno, source);
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        fail(errno, dest.path());
    }

    // A file system without unnamed files: the name is taken exclusively and
    // the partial copy removed on failure.
    std::string last;
    // Attempts count from 0 again even after the route above broke off, so `name_for` may be asked
    // for the same attempt twice.
    for (int attempt = 0;; ++attempt) {
        std::optional<std::string> name = name_for(attempt);
        if (!name) fail(EEXIST, paths::join(dest.path(), last));
        if (!paths::is_entry_name(*name)) fail(EINVAL, paths::join(dest.path(), *name));
        Fd to;
        // O_EXCL makes this call both the test for a free name and its taking. Mode 0600 keeps
        // other users out of the partial copy until copy_into() sets the final mode.
        to.fd = ::openat(dest.fd(), name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (to.fd < 0) {
            if (errno == EEXIST) {
                last = *name;
                continue;
            }
            fail(errno, paths::join(dest.path(), *name));
        }
        try {
            copy_into(from.fd, to.fd, st, source, paths::join(dest.path(), *name));
        } catch (...) {
            ::unlinkat(dest.fd(), name->c_str(), 0);
            // The original error goes on to the caller once the partial file's name is removed.
            throw;
        }
        return *name;
    }
}

}  // namespace common::file_tree
