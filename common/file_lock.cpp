#include "common/file_lock.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "common/file_identity.hpp"

namespace common::file_lock {

namespace {

struct flock whole_file_write_lock() {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return fl;
}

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

std::atomic<int> g_refused{0};  // bit 1: links, bit 2: RENAME_NOREPLACE, bit 4: symbolic links
std::function<void(int)> g_before_step;

void step(int n) {
    if (g_before_step) g_before_step(n);
}

int rename_no_replace(int dir_fd, const std::string &from, const std::string &to) {
    if (g_refused.load() & 2) return EINVAL;
    return ::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int link_at(int dir_fd, const std::string &from, const std::string &to) {
    if (g_refused.load() & 1) return EPERM;
    return ::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) == 0 ? 0 : errno;
}

}  // namespace

namespace {

std::string random_name() { return ".~moving-" + random_tag(); }

bool entry_is(int dir_fd, const std::string &name, const struct stat &st) {
    struct stat now {};
    return entry_stat(dir_fd, name, now) && same_file(now, st);
}

// The file under the private name `aside` gets the name `name` back where
// that name is free; where a newer file took it, that one stands, as a save
// over the name would have replaced this one. `aside` goes either way, once
// no file would be lost with it.
void give_back(int dir_fd, const std::string &aside, const std::string &name) {
    step(5);
    const int err = link_at(dir_fd, aside, name);
    if (err == 0 || err == EEXIST) ::unlinkat(dir_fd, aside.c_str(), 0);
}

// Takes back the link `to` made to `linked`: moved first to the private
// name (replacing nothing), removed there when it is that file, and given its
// name back when another file was renamed over `to` meanwhile.
void take_back(int dir_fd, const std::string &to, const struct stat &linked, const std::string &aside) {
    step(6);
    if (::renameat(dir_fd, to.c_str(), dir_fd, aside.c_str()) != 0) return;
    if (entry_is(dir_fd, aside, linked))
        ::unlinkat(dir_fd, aside.c_str(), 0);
    else
        give_back(dir_fd, aside, to);
}

}  // namespace

int rename_exclusive(int dir_fd, const std::string &from, const std::string &to, const std::string &aside_name) {
    const int renamed = rename_no_replace(dir_fd, from, to);
    if (renamed != EINVAL && renamed != ENOSYS && renamed != EOPNOTSUPP) return renamed;
    // Without the flag: a link never replaces an entry (and shows links are
    // to be had before anything moves); the old name then goes by a plain
    // rename to a name nobody else makes, which replaces nothing, and what
    // that moved is looked at there. A save renamed over `from` at any
    // point gets its name back and the move is undone: no name is ever
    // removed while it may hold another file.
    const std::string aside = aside_name.empty() ? random_name() : aside_name;
    struct stat first {};
    if (!entry_stat(dir_fd, from, first)) return errno;
    step(1);
    if (const int err = link_at(dir_fd, from, to); err != 0) return err;
    struct stat linked {};
    if (!entry_stat(dir_fd, to, linked)) return errno;  // renamed away at once: nothing of ours is left there
    step(2);
    if (::renameat(dir_fd, from.c_str(), dir_fd, aside.c_str()) != 0) {
        const int err = errno;
        // `from` gone (removed by its owner) after the link: the file linked is moved.
        if (err == ENOENT && same_file(linked, first)) return 0;
        take_back(dir_fd, to, linked, aside);
        return err == ENOENT ? EBUSY : err;
    }
    step(3);
    if (same_file(linked, first) && entry_is(dir_fd, aside, first)) {
        step(4);
        ::unlinkat(dir_fd, aside.c_str(), 0);
        return 0;
    }
    // A save came in between: it gets its name back, and the link goes.
    give_back(dir_fd, aside, from);
    take_back(dir_fd, to, linked, aside);
    return EBUSY;
}

void refuse_for_tests(Refused refused) {
    g_refused.store((refused.links ? 1 : 0) | (refused.no_replace_flag ? 2 : 0) | (refused.symlinks ? 4 : 0));
}

int make_symlink(const std::string &text, const std::string &path) {
    if (g_refused.load() & 4) return EPERM;
    return ::symlink(text.c_str(), path.c_str()) == 0 ? 0 : errno;
}

void before_fallback_step_for_tests(std::function<void(int step)> hook) { g_before_step = std::move(hook); }

namespace {

struct HeldFiles {
    std::mutex mu;
    std::map<std::pair<dev_t, ino_t>, int> count;
};

HeldFiles &held_files() {
    static auto *held = new HeldFiles();  // outlives every static that may let go at exit
    return *held;
}

void note(const struct stat &st, int by) {
    HeldFiles &held = held_files();
    std::lock_guard<std::mutex> g(held.mu);
    const auto key = std::make_pair(st.st_dev, st.st_ino);
    if (by > 0) {
        held.count[key] += by;
        return;
    }
    auto it = held.count.find(key);
    if (it != held.count.end() && (it->second += by) <= 0) held.count.erase(it);
}

}  // namespace

void hold_here(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) note(st, 1);
}

bool held_here(const struct stat &st) {
    HeldFiles &held = held_files();
    std::lock_guard<std::mutex> g(held.mu);
    return held.count.count({st.st_dev, st.st_ino}) > 0;
}

bool held_here_at(int dir_fd, const std::string &name) {
    struct stat st {};
    return entry_stat(dir_fd, name, st) && held_here(st);
}

void release(int fd) {
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0) note(st, -1);
    ::close(fd);
}

void remove_if_unheld(int dir_fd, const std::string &name) {
    struct stat named {};
    if (!entry_stat(dir_fd, name, named) || !S_ISREG(named.st_mode) || held_here(named)) return;
    const int fd = ::openat(dir_fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    if (try_lock(fd) == 0 && entry_is(dir_fd, name, named)) {
        struct stat open {};
        if (::fstat(fd, &open) == 0 && same_file(open, named)) ::unlinkat(dir_fd, name.c_str(), 0);
    }
    ::close(fd);
}

namespace {

// Where names can be given only by a plain rename (no links, no rename
// flags), an empty lock file is made under its name at once: a judge that
// finds it before it is locked takes it for a leftover with nothing in it
// and removes it, and its maker, finding it gone, answers EEXIST.
int create_locked_in_place(int dir_fd, const std::string &name, bool unlocked_too) {
    const int fd = ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -errno;
    hold_here(fd);
    const int locked = try_lock(fd);
    struct stat st {
    }, open{};
    const bool named = entry_stat(dir_fd, name, st) && ::fstat(fd, &open) == 0 && same_file(st, open);
    if (locked == EAGAIN || locked == EACCES || !named) {
        release(fd);
        return -EEXIST;
    }
    if (locked != 0 && !unlocked_too) {
        ::unlinkat(dir_fd, name.c_str(), 0);
        release(fd);
        return -ENOLCK;
    }
    return fd;
}

}  // namespace

int create_locked(int dir_fd, const std::string &name, const std::string &content, bool unlocked_too) {
    const std::string temp = name + ".tmp";
    const int fd = ::openat(dir_fd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -errno;
    // Noted before it is locked: a judge of this process never opens it.
    hold_here(fd);
    auto abandon = [&](int err) {
        struct stat st {
        }, open{};
        if (entry_stat(dir_fd, temp, st) && ::fstat(fd, &open) == 0 && same_file(st, open))
            ::unlinkat(dir_fd, temp.c_str(), 0);
        release(fd);
        return -err;
    };
    const int locked = try_lock(fd);
    if (locked == EAGAIN || locked == EACCES) return abandon(EEXIST);
    if (locked != 0 && !unlocked_too) return abandon(ENOLCK);
    struct stat st {
    }, open{};
    // A clean-up that took the new file for a maker's leftover removed it.
    if (!entry_stat(dir_fd, temp, st) || ::fstat(fd, &open) != 0 || !same_file(st, open)) {
        release(fd);
        return -EEXIST;
    }
    if (!write_all(fd, content)) return abandon(errno ? errno : EIO);
    // A reader on another machine of an NFS folder reads it whole.
    if (::fsync(fd) != 0) return abandon(errno);
    const int moved = rename_exclusive(dir_fd, temp, name, temp + "~");
    if (moved == EPERM || moved == EOPNOTSUPP || moved == ENOSYS || moved == EMLINK) {
        if (!content.empty()) return abandon(moved);
        abandon(moved);
        return create_locked_in_place(dir_fd, name, unlocked_too);
    }
    if (moved != 0) return abandon(moved);
    return fd;
}

int create_locked_temporary(std::string &path_template) {
    const std::string pattern = path_template;
    int taken = EEXIST;
    for (int attempt = 0; attempt < 8; ++attempt) {
        path_template = pattern;
        const int fd = ::mkostemp(path_template.data(), O_CLOEXEC);
        if (fd < 0) return -errno;
        // Noted before it is locked: a judge of this process never opens it.
        hold_here(fd);
        const int locked = try_lock(fd);
        struct stat named {
        }, open{};
        // A judge of another process that met it before the lock holds it
        // now, or has removed it: a new one is made, and the judge's goes.
        const bool ours =
            ::lstat(path_template.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 && same_file(named, open);
        if (locked != EAGAIN && locked != EACCES && ours) return fd;
        taken = locked != 0 ? locked : EEXIST;
        release(fd);
    }
    return -taken;
}

int release_and_report(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) note(st, -1);
    return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace common::file_lock
