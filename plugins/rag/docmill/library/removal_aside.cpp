/*
 * Keeps a document's file and its stored rows in step across a removal that may be cut short.
 * SetAside::take() writes a locked record beside the document and then renames the document to a
 * hidden name; finish() deletes the hidden file, put_back() restores its name, and the destructor
 * falls back to put_back(). settle_interrupted_removals() later looks for records whose lock it
 * can take, asks the RowsLeft callback about the rows, and completes or undoes each removal. A
 * process-wide set of held keys keeps such a pass away from removals running in its own process.
 */
#include "plugins/rag/docmill/library/removal_aside.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include "common/errors.hpp"
#include "common/file_lock.hpp"
#include "common/paths.hpp"
#include "plugins/rag/docmill/processor/ingest/stored_path.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/store/postgresql_wrapper.hpp"

namespace docmill::library {

namespace {

namespace ft = common::file_tree;
namespace paths = common::paths;

// take() builds names from this prefix and the suffix below, and is_set_aside_lock_name()
// recognises leftovers by them, so changing either strands the set-asides already on disk.
constexpr std::string_view HIDDEN_PREFIX = ".docmill-removing-";
constexpr std::string_view LOCK_SUFFIX = ".lock";
// The tag keeps a user id of "all" apart from the record for every owner: the first is written
// "owner:all", the second a bare "all".
constexpr char OWNER_TAG[] = "owner:";
constexpr char ALL_OWNERS[] = "all";

// The lock files this process holds. A classic lock (where the file system
// refuses open-file locks) does not stand against its own process, and closing
// any descriptor of the file would drop it, so a settling pass of this
// process leaves these alone without opening them.
struct HeldLocks {
    std::mutex mu;
    std::set<std::string> keys;
};

// Allocated once and not destroyed, so a SetAside released during static destruction still finds
// the set and its mutex alive.
HeldLocks &held_locks() {
    static auto *held = new HeldLocks();
    return *held;
}

// The folder counts by device and inode, not by path, so two spellings of one folder give the same
// key.
std::string lock_key(int folder_fd, const std::string &lock_name) {
    struct stat st {};
    if (::fstat(folder_fd, &st) != 0) return {};
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/" + lock_name;
}

bool is_held_here(const std::string &key) {
    HeldLocks &held = held_locks();
    std::lock_guard<std::mutex> g(held.mu);
    return held.keys.count(key) > 0;
}

void hold_key(const std::string &key) {
    HeldLocks &held = held_locks();
    std::lock_guard<std::mutex> g(held.mu);
    held.keys.insert(key);
}

void drop_key(const std::string &key) {
    HeldLocks &held = held_locks();
    std::lock_guard<std::mutex> g(held.mu);
    held.keys.erase(key);
}

// Whether `name` in the folder is still the file open as `fd`.
bool still_named(int folder_fd, const std::string &name, int fd) {
    // Between the open and the lock the name may have been unlinked or given to a new file; the
    // lock would then be on a file that others no longer reach by this name.
    struct stat named {
    }, open{};
    return ::fstatat(folder_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// Two names of one file are what the hard link fallback of rename_exclusive() leaves when it is
// cut short between its link and its unlink.
bool same_file(int folder_fd, const std::string &a, const std::string &b) {
    struct stat sa {
    }, sb{};
    return ::fstatat(folder_fd, a.c_str(), &sa, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstatat(folder_fd, b.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The entry itself is looked at, not its target, so a dangling symbolic link counts as existing.
bool entry_exists(int folder_fd, const std::string &name) {
    struct stat st {};
    return ::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A write may take fewer bytes than asked, so the loop resumes after the part written; an
// interrupted call is repeated.
bool write_all(int fd, const std::string &data) {
    for (size_t done = 0; done < data.size();) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// What a lock file records: the document's name and the owner of its rows.
struct Record {
    std::string name;
    std::optional<std::string> owner;
};

// The record is split at its first NUL, which no file name can hold: "a.pdf", NUL, "owner:bob"
// gives the name a.pdf and the owner bob, while "a.pdf", NUL, "all" gives no owner, meaning all of
// them. A record without the NUL, or with any other text after it, gives nullopt.
std::optional<Record> read_record(int fd) {
    std::string data(8192, '\0');
    ssize_t n = 0;
    do n = ::pread(fd, data.data(), data.size(), 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    data.resize(static_cast<size_t>(n));
    const size_t nul = data.find('\0');
    if (nul == std::string::npos) return std::nullopt;
    Record r{data.substr(0, nul), std::nullopt};
    const std::string owner = data.substr(nul + 1);
    // The settling pass renames the hidden file to this name, so anything that could lead out of
    // the folder is refused.
    if (r.name.empty() || r.name == "." || r.name == ".." || r.name.find('/') != std::string::npos) return std::nullopt;
    if (owner.starts_with(OWNER_TAG))
        r.owner = owner.substr(sizeof(OWNER_TAG) - 1);
    else if (owner != ALL_OWNERS)
        return std::nullopt;
    return r;
}

// Expects a name that passed is_set_aside_lock_name(); a shorter one would make the subtraction
// wrap.
std::string hidden_of_lock(const std::string &lock_name) {
    return lock_name.substr(0, lock_name.size() - LOCK_SUFFIX.size());
}

}  // namespace

int rename_exclusive(int dir_fd, const std::string &from, const std::string &to) {
    if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These errors mean the flag is not supported here; any other, such as EEXIST or ENOENT, is
    // the real answer and goes to the caller.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    // A link never replaces an entry; the old name goes once the new one is there.
    if (::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) == 0) {
        if (::unlinkat(dir_fd, from.c_str(), 0) == 0) return 0;
        // Kept before the next unlinkat can overwrite it; that call takes the new link away again,
        // so the file is left under its old name.
        const int err = errno;
        ::unlinkat(dir_fd, to.c_str(), 0);
        return err;
    }
    // The errors of a file system or file that takes no further hard link go on to the plain
    // rename; EEXIST returns here as the taken name.
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK) return errno;
    // No hard links either: the name is checked free just before the rename.
    if (entry_exists(dir_fd, to)) return EEXIST;
    return ::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) == 0 ? 0 : errno;
}

bool is_set_aside_lock_name(const std::string &name) {
    // The strict comparison asks for at least one character between prefix and suffix: the bare
    // ".docmill-removing-.lock" is 23 characters, 18 + 5, and does not count.
    return name.size() > HIDDEN_PREFIX.size() + LOCK_SUFFIX.size() && name.starts_with(HIDDEN_PREFIX) &&
           name.ends_with(LOCK_SUFFIX);
}

SetAside SetAside::take(const ft::OpenFolder &folder, const std::string &name,
                        const std::optional<std::string> &owner) {
    const std::string shown = paths::join(folder.path(), name);
    if (!folder.entry(name)) throw common::OSError(common::errno_message(ENOENT, shown));
    SetAside aside;
    // A descriptor of its own lets the set-aside outlive the OpenFolder it was taken from.
    aside.folder_fd_ = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
    if (aside.folder_fd_ < 0) throw common::OSError(common::errno_message(errno, shown));
    aside.folder_path_ = folder.path();
    aside.name_ = name;
    const std::string record = name + '\0' + (owner ? std::string(OWNER_TAG) + *owner : std::string(ALL_OWNERS));
    // The number moves on when a name is taken, as by a leftover of an earlier process with the
    // same id.
    for (int n = 0; n < 100; ++n) {
        const std::string hidden = std::string(HIDDEN_PREFIX) + std::to_string(::getpid()) + "-" + std::to_string(n);
        const std::string lock_name = hidden + std::string(LOCK_SUFFIX);
        // A hidden file may remain without its lock file, so its name is checked separately from
        // the creation below.
        if (entry_exists(aside.folder_fd_, hidden)) continue;
        const int fd =
            ::openat(aside.folder_fd_, lock_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            throw common::OSError(common::errno_message(errno, shown));
        }
        const std::string key = lock_key(aside.folder_fd_, lock_name);
        // From here a settling pass in another thread of this process skips the lock file.
        hold_key(key);
        // The name goes before the descriptor closes, so the lock still stands while the record
        // disappears.
        auto abandon = [&] {
            ::unlinkat(aside.folder_fd_, lock_name.c_str(), 0);
            ::close(fd);
            drop_key(key);
        };
        // Without locks on this file system nothing can tell the removal's life:
        // the set-aside then simply stays until a removal or a run can judge it.
        const int locked = common::file_lock::try_lock(fd);
        // These two errnos say that somebody else holds the lock; other errors from try_lock are
        // let through, and the removal goes on without one.
        if (locked == EAGAIN || locked == EACCES || !still_named(aside.folder_fd_, lock_name, fd)) {
            // A settling pass took the new file for a leftover: try the next name.
            ::close(fd);
            drop_key(key);
            continue;
        }
        if (!write_all(fd, record)) {
            // A write that returns 0 need not set errno, so EIO stands in for a missing error
            // code.
            const int err = errno ? errno : EIO;
            abandon();
            throw common::OSError(common::errno_message(err, shown));
        }
        // A settling pass on another machine of an NFS library reads the record.
        ::fsync(fd);
        // The document is touched for the first time here, after its record is complete, so every
        // earlier failure has just the record to clear up.
        const int moved = rename_exclusive(aside.folder_fd_, name, hidden);
        if (moved != 0) {
            abandon();
            // The hidden name was taken after the check at the top of the loop; the next number is
            // tried.
            if (moved == EEXIST && entry_exists(aside.folder_fd_, hidden)) continue;
            throw common::OSError(common::errno_message(moved, shown));
        }
        // Filled in after the rename has succeeded: while hidden_ is empty, the destructor closes
        // the folder without trying to put anything back.
        aside.lock_fd_ = fd;
        aside.hidden_ = hidden;
        aside.lock_name_ = lock_name;
        aside.key_ = key;
        return aside;
    }
    throw common::OSError(common::errno_message(EEXIST, shown));
}

SetAside::SetAside(SetAside &&other) noexcept
    : folder_fd_(other.folder_fd_),
      lock_fd_(other.lock_fd_),
      folder_path_(std::move(other.folder_path_)),
      name_(std::move(other.name_)),
      hidden_(std::move(other.hidden_)),
      lock_name_(std::move(other.lock_name_)),
      key_(std::move(other.key_)) {
    // The source is left with nothing to close, drop or put back, so its destructor has no effect
    // on the set-aside now owned here.
    other.folder_fd_ = other.lock_fd_ = -1;
    other.hidden_.clear();
    other.key_.clear();
}

// A set-aside that was neither finished nor put back, for example because an exception passed
// through its owner, gets its name back here.
SetAside::~SetAside() {
    if (!hidden_.empty()) put_back();
    release();
}

// The key is dropped after the lock descriptor is closed, so no settling pass of this process
// opens the file while a classic lock still depends on it. Resetting the members makes a second
// call do nothing.
void SetAside::release() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    if (!key_.empty()) drop_key(key_);
    if (folder_fd_ >= 0) ::close(folder_fd_);
    lock_fd_ = folder_fd_ = -1;
    key_.clear();
    hidden_.clear();
}

void SetAside::finish() {
    // On a throw hidden_ is still set, so the destructor will try to put the file back.
    if (::unlinkat(folder_fd_, hidden_.c_str(), 0) != 0)
        throw common::OSError(common::errno_message(errno, paths::join(folder_path_, name_)));
    // The record goes while its lock is held, so no settling pass reads it half gone.
    ::unlinkat(folder_fd_, lock_name_.c_str(), 0);
    release();
}

void SetAside::put_back() {
    int err = rename_exclusive(folder_fd_, hidden_, name_);
    // Both names already lead to the same file, so the document has its name and dropping the
    // hidden one completes the move.
    if (err == EEXIST && same_file(folder_fd_, hidden_, name_))
        err = ::unlinkat(folder_fd_, hidden_.c_str(), 0) == 0 ? 0 : errno;
    if (err != 0) {
        // The record stays beside the file, so a later removal or run puts it back.
        logger().error("File left under another name after a failed removal: " + paths::join(folder_path_, name_) +
                       " -> " + paths::join(folder_path_, hidden_) + " (" + common::errno_message(err) + ")");
    } else {
        ::unlinkat(folder_fd_, lock_name_.c_str(), 0);
    }
    release();
}

std::vector<SettledRemoval> settle_interrupted_removals(const ft::OpenFolder &folder, const RowsLeft &rows_left) {
    std::vector<SettledRemoval> settled;
    std::vector<std::string> names;
    try {
        names = folder.names();
    } catch (const std::exception &) {
        // An unreadable folder settles nothing; its leftovers wait for a later pass.
        return settled;
    }
    const int dir = folder.fd();
    for (const auto &lock_name : names) {
        if (!is_set_aside_lock_name(lock_name)) continue;
        if (is_held_here(lock_key(dir, lock_name))) continue;
        // O_NONBLOCK keeps the open from waiting on an entry such as a FIFO, which the S_ISREG
        // test then turns away.
        const int fd = ::openat(dir, lock_name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        // A lock held is a removal under way; one that cannot be taken cannot be judged.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || common::file_lock::try_lock(fd) != 0 ||
            !still_named(dir, lock_name, fd)) {
            ::close(fd);
            continue;
        }
        const std::string hidden = hidden_of_lock(lock_name);
        // Read under the lock, since take() writes the record while holding it.
        const std::optional<Record> record = read_record(fd);
        if (!entry_exists(dir, hidden)) {
            // The file went (or had not yet been moved): only the record is left.
            ::unlinkat(dir, lock_name.c_str(), 0);
            ::close(fd);
            continue;
        }
        // Without a readable record neither the name nor the owner is known, so the hidden file
        // and its record stay untouched.
        if (!record) {
            ::close(fd);
            continue;
        }
        // Rows are looked up under the document's own name, not the hidden one.
        const std::string path = paths::join(folder.path(), record->name);
        std::optional<bool> left;
        try {
            left = rows_left(path, record->owner);
        } catch (const std::exception &) {
        }
        // An unknown answer must not count as no rows, which would delete the file.
        if (!left) {
            ::close(fd);
            continue;
        }
        int err = 0;
        // A process killed before its rows were deleted leaves rows, so the file returns; one
        // killed between that and finish() leaves none, so the file goes too.
        if (*left) {
            err = rename_exclusive(dir, hidden, record->name);
            if (err == EEXIST && same_file(dir, hidden, record->name))
                err = ::unlinkat(dir, hidden.c_str(), 0) == 0 ? 0 : errno;
        } else {
            err = ::unlinkat(dir, hidden.c_str(), 0) == 0 ? 0 : errno;
        }
        // If a new document has taken the name meanwhile, the error is EEXIST, and the hidden file
        // and its record both stay.
        if (err != 0) {
            logger().error("Could not settle the interrupted removal of " + path + " (" +
                           paths::join(folder.path(), hidden) + "): " + common::errno_message(err));
            ::close(fd);
            continue;
        }
        ::unlinkat(dir, lock_name.c_str(), 0);
        ::close(fd);
        logger().info(std::string(*left ? "Put back a file whose removal was interrupted: "
                                        : "Finished the interrupted removal of: ") +
                      path);
        settled.push_back({record->name, *left, record->owner});
    }
    return settled;
}

void settle_walked_folder(ft::WalkedFolder &folder, const RowsLeft &rows_left) {
    // Spares an ordinary folder the second opening and listing.
    if (std::none_of(folder.files.begin(), folder.files.end(),
                     [](const ft::WalkEntry &e) { return is_set_aside_lock_name(e.name); }))
        return;
    // The walk listed the folder before these files had their names back, so without this it would
    // miss them.
    for (const auto &s : settle_interrupted_removals(folder.path, rows_left))
        if (s.put_back) folder.files.push_back({s.name, false});
}

RowsLeft store_rows_left(std::function<std::shared_ptr<store::PostgreSQLWrapper>()> store) {
    // The outer pointer is shared by all copies of the returned function, so a store bound through
    // one serves the others; while store() gives null or throws, the next lookup calls it again.
    auto bound = std::make_shared<std::shared_ptr<store::PostgreSQLWrapper>>();
    return [store = std::move(store), bound](const std::string &path,
                                             const std::optional<std::string> &owner) -> std::optional<bool> {
        try {
            if (!*bound) *bound = store();
            if (!*bound) return std::nullopt;
            const common::Value ids =
                (*bound)->get_checked(store::source_lookup(ingest::stored_path_text(path), owner))["ids"];
            // Any id means rows are left; an answer without an array is unknown, not empty.
            return ids.is_array() ? std::optional<bool>(!ids.empty()) : std::nullopt;
        } catch (const std::exception &) {
            return std::nullopt;
        }
    };
}

std::vector<SettledRemoval> settle_interrupted_removals(const std::string &folder_path, const RowsLeft &rows_left) {
    try {
        return settle_interrupted_removals(ft::OpenFolder::open(folder_path), rows_left);
    } catch (const std::exception &) {
        return {};
    }
}

}  // namespace docmill::library
