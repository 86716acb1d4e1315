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
std::function<int(int)> g_before_step;
int g_steps = 0;

// Each file-system call of the fallback: the test hook may fail it.
int step() { return g_before_step ? g_before_step(++g_steps) : 0; }

int rename_no_replace(int dir_fd, const std::string &from, const std::string &to) {
    if (g_refused.load() & 2) return EINVAL;
    return ::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int link_at(int dir_fd, const std::string &from, const std::string &to) {
    if (const int e = step()) return e;
    if (g_refused.load() & 1) return EPERM;
    return ::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) == 0 ? 0 : errno;
}

int rename_at(int dir_fd, const std::string &from, const std::string &to) {
    if (const int e = step()) return e;
    return ::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) == 0 ? 0 : errno;
}

int unlink_at(int dir_fd, const std::string &name) {
    if (const int e = step()) return e;
    return ::unlinkat(dir_fd, name.c_str(), 0) == 0 ? 0 : errno;
}

bool look(int dir_fd, const std::string &name, struct stat &st) {
    if (const int e = step()) {
        errno = e;
        return false;
    }
    return entry_stat(dir_fd, name, st);
}

}  // namespace

namespace {

std::string random_name() { return ".~moving-" + random_tag(); }

bool entry_is(int dir_fd, const std::string &name, const struct stat &st) {
    struct stat now {};
    return look(dir_fd, name, now) && same_file(now, st);
}

bool entry_free(int dir_fd, const std::string &name) {
    struct stat st {};
    return !look(dir_fd, name, st) && errno == ENOENT;
}

// A private name that holds nothing: `wanted` where free, else a fresh one. A
// private name holding a file is never renamed over.
std::string free_private_name(int dir_fd, const std::string &wanted) {
    if (entry_free(dir_fd, wanted)) return wanted;
    for (int n = 0; n < 100; ++n)
        if (std::string fresh = random_name(); entry_free(dir_fd, fresh)) return fresh;
    return {};
}

// The file under the private name `aside` gets the name `name` back where
// that name is free; where a newer file took it, that one stands, as a save
// over the name would have replaced this one. `aside` goes either way, once
// no file would be lost with it: 0, or the errno of the link that failed
// (the file then stays under `aside`).
int give_back(int dir_fd, const std::string &aside, const std::string &name) {
    const int err = link_at(dir_fd, aside, name);
    if (err != 0 && err != EEXIST) return err;
    unlink_at(dir_fd, aside);
    return 0;
}

// Takes back the link `to` made, where it still holds one of `ours`: moved
// first to a free private name (replacing nothing) and judged there, removed
// when it is one of them, given its name back when another file was renamed
// over `to` meanwhile. 0, or the errno of a step that failed; every file
// keeps a name either way.
int take_back(int dir_fd, const std::string &to, const struct stat &ours, const struct stat &or_ours,
              const std::string &wanted) {
    if (!entry_is(dir_fd, to, ours) && !entry_is(dir_fd, to, or_ours)) return 0;
    const std::string spare = free_private_name(dir_fd, wanted);
    if (spare.empty()) return EEXIST;
    if (const int err = rename_at(dir_fd, to, spare); err != 0) return err == ENOENT ? 0 : err;
    if (entry_is(dir_fd, spare, ours) || entry_is(dir_fd, spare, or_ours)) return unlink_at(dir_fd, spare);
    return give_back(dir_fd, spare, to);
}

}  // namespace

int rename_exclusive(int dir_fd, const std::string &from, const std::string &to, const std::string &aside_name) {
    const int renamed = rename_no_replace(dir_fd, from, to);
    if (renamed != EINVAL && renamed != ENOSYS && renamed != EOPNOTSUPP) return renamed;
    // Without the flag: a link never replaces an entry (and shows links are
    // to be had before anything moves); the old name then goes by a plain
    // rename to a free name nobody else makes, which replaces nothing, and
    // what that moved is looked at there. Only that private name is judged:
    // what `to` or `from` hold after the link may be a save renamed in since.
    // The file is held open, so its identity cannot pass to a new file.
    if (g_before_step) g_steps = 0;
    const int fd = ::openat(dir_fd, from.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat first {};
    const int looked = ::fstat(fd, &first) == 0 ? 0 : errno;
    auto done = [fd](int err) {
        ::close(fd);
        return err;
    };
    if (looked != 0) return done(looked);
    const std::string aside = aside_name.empty() ? random_name() : aside_name;
    if (!entry_free(dir_fd, aside)) return done(EBUSY);
    if (const int err = link_at(dir_fd, from, to); err != 0) return done(err);
    if (const int err = rename_at(dir_fd, from, aside); err != 0) {
        // `from` removed by its owner after the link: moved, where the link is the file.
        if (err == ENOENT) return done(entry_is(dir_fd, to, first) ? 0 : EBUSY);
        // The link goes where it is a second name of what `from` still holds.
        struct stat still {};
        if (look(dir_fd, from, still)) take_back(dir_fd, to, still, still, aside);
        return done(err);
    }
    struct stat moved {};
    if (!look(dir_fd, aside, moved)) return done(errno);
    if (same_file(moved, first)) {
        // `from` held the file from the first look to the move, so the link
        // was to it: moved, whatever was renamed over `to` since.
        unlink_at(dir_fd, aside);
        return done(0);
    }
    // A save renamed over `from` before the move: it gets its name back, and
    // the move is undone, the link going whether it is to the file first
    // looked at (which the save then replaced, as a save does) or to the save.
    // Where the save cannot get its name back, nothing more is taken: both
    // files keep a name, and the failure is answered.
    if (const int given = give_back(dir_fd, aside, from); given != 0) return done(given);
    if (const int taken = take_back(dir_fd, to, first, moved, aside); taken != 0) return done(taken);
    return done(EBUSY);
}

void refuse_for_tests(Refused refused) {
    g_refused.store((refused.links ? 1 : 0) | (refused.no_replace_flag ? 2 : 0) | (refused.symlinks ? 4 : 0));
}

int make_symlink(const std::string &text, const std::string &path) {
    if (g_refused.load() & 4) return EPERM;
    return ::symlink(text.c_str(), path.c_str()) == 0 ? 0 : errno;
}

void before_fallback_step_for_tests(std::function<int(int step)> hook) { g_before_step = std::move(hook); }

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
