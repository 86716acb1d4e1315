#include "common/folder_claim.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <utility>

#include "common/errors.hpp"
#include "common/file_identity.hpp"
#include "common/file_lock.hpp"
#include "common/paths.hpp"

namespace common::folder_claim {

namespace {

constexpr std::string_view PREFIX = ".~claim-";
constexpr size_t TAG_LENGTH = 16;
constexpr size_t BODY_LIMIT = 16 << 20;

std::string at(const std::string &folder, std::string_view name) {
    return folder.empty() ? std::string(name) : paths::join(folder, std::string(name));
}

std::string listed(const std::string &folder) { return folder.empty() ? "." : folder; }

bool is_tag(std::string_view s) {
    if (s.size() != TAG_LENGTH) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool links_refused(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK; }

std::string read_body(int fd) {
    std::string body;
    char buf[8192];
    off_t offset = 0;
    while (body.size() < BODY_LIMIT) {
        ssize_t n = ::pread(fd, buf, sizeof buf, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        body.append(buf, static_cast<size_t>(n));
        offset += n;
    }
    return body;
}

std::string text_member(const Value &object, const char *key) {
    const Value *v = object.is_object() ? member(object, key) : nullptr;
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool plain_name(const std::string &name) { return !name.empty() && paths::is_single_component(name); }

// The private name a temporary passes through on its way to its final name
// where rename flags are refused: one of the claim's own temporaries.
std::string moving_name(const std::string &lock_name) { return lock_name + "-moving"; }

// The names a gone writer's journal says it gave, those whose files are
// still its own: a name it was giving counts once its temporary holds that
// file or is gone (the step that removes it comes only after the name was given).
Left left_by(const std::string &folder, const std::string &lock, const Value &journal) {
    Left left;
    if (const Value *note = journal.is_object() ? member(journal, "note") : nullptr) left.note = *note;
    if (const Value *placed = journal.is_object() ? member(journal, "placed") : nullptr; placed && placed->is_array())
        for (const Value &p : *placed) {
            std::string name = text_member(p, "name");
            if (plain_name(name)) left.placed.push_back({text_member(p, "role"), name});
        }
    const Value *placing = journal.is_object() ? member(journal, "placing") : nullptr;
    std::string name = placing ? text_member(*placing, "name") : "";
    std::string temporary = placing ? text_member(*placing, "temporary") : "";
    struct stat given {
    }, temp{};
    if (plain_name(name) && plain_name(temporary) && ::lstat(at(folder, name).c_str(), &given) == 0 &&
        S_ISREG(given.st_mode) && given.st_size > 0) {
        // On its way the temporary may be under the claim's moving name.
        bool temp_there = ::lstat(at(folder, temporary).c_str(), &temp) == 0 ||
                          ::lstat(at(folder, moving_name(lock)).c_str(), &temp) == 0;
        if (!temp_there || same_file(given, temp)) left.placed.push_back({text_member(*placing, "role"), name});
    }
    return left;
}

// The journal is a line of JSON per state, each appended whole after the
// last, so a kill at any point leaves every earlier line as it was: the last
// line that ends and reads is the journal. (A body of one JSON text without
// a line end is of an earlier form.)
Value last_entry(const std::string &body) {
    size_t end = body.rfind('\n');
    while (end != std::string::npos) {
        const size_t start = end == 0 ? std::string::npos : body.rfind('\n', end - 1);
        const size_t from = start == std::string::npos ? 0 : start + 1;
        try {
            return loads(body.substr(from, end - from));
        } catch (const std::exception &) {
            // A line cut short: the one before it holds.
        }
        if (from == 0) break;
        end = start;
    }
    try {
        if (!body.empty() && body.find('\n') == std::string::npos) return loads(body);
    } catch (const std::exception &) {
    }
    return Value();
}

// A reservation is a symbolic link whose text names its claim and leads
// nowhere (through the lock file, which is no folder), so no reader takes it
// for a document, and it tells whose it is. Where the file system has no
// symbolic links, an empty file stands in, told by its inode.
std::string reservation_text(const std::string &lock_name) { return lock_name + "/reserved"; }

bool is_reservation_of(const std::string &path, const std::string &lock_name, ino_t inode) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
        char text[512];
        const ssize_t n = ::readlink(path.c_str(), text, sizeof text);
        return n > 0 && std::string_view(text, static_cast<size_t>(n)) == reservation_text(lock_name);
    }
    return inode != 0 && S_ISREG(st.st_mode) && st.st_size == 0 && st.st_ino == inode;
}

// Removed only while it is still the reservation its claim made.
void remove_reservation(const std::string &path, const std::string &lock_name, ino_t inode) {
    if (is_reservation_of(path, lock_name, inode)) ::unlink(path.c_str());
}

void sync_file(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw OSError(errno_message(errno, path));
    const int synced = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (synced != 0 && err != EINVAL) throw OSError(errno_message(err, path));
}

}  // namespace

bool is_reservation(const std::string &folder, const std::string &name) {
    const std::string path = at(folder, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    char text[512];
    const ssize_t n = ::readlink(path.c_str(), text, sizeof text);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof text) return false;
    const std::string_view target(text, static_cast<size_t>(n));
    const size_t lock_end = PREFIX.size() + TAG_LENGTH;
    return target.substr(0, PREFIX.size()) == PREFIX && target.size() > lock_end &&
           is_tag(target.substr(PREFIX.size(), TAG_LENGTH)) &&
           target == reservation_text(std::string(target.substr(0, lock_end)));
}

void sweep(const std::string &folder, const std::function<bool(const Left &)> &take) {
    DIR *dir = ::opendir(listed(folder).c_str());
    if (!dir) return;
    std::map<std::string, std::vector<std::string>> claims;  // lock name -> its temporaries
    std::vector<std::string> unnamed;
    while (dirent *entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name.substr(0, PREFIX.size()) != PREFIX || name.size() < PREFIX.size() + TAG_LENGTH) continue;
        std::string lock(name.substr(0, PREFIX.size() + TAG_LENGTH));
        if (!is_tag(std::string_view(lock).substr(PREFIX.size()))) continue;
        const std::string_view rest = name.substr(lock.size());
        if (rest.empty())
            claims[lock];
        else if (rest[0] == '-')
            claims[lock].emplace_back(name);
        else if (rest == ".tmp" || rest == ".tmp~")
            unnamed.emplace_back(name);  // its maker ended before it had its name
    }
    ::closedir(dir);
    for (const std::string &name : unnamed) file_lock::remove_if_unheld(AT_FDCWD, at(folder, name));

    for (const auto &[lock, temporaries] : claims) {
        const std::string lock_path = at(folder, lock);
        struct stat named {
        }, opened{};
        if (::lstat(lock_path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || file_lock::held_here(named)) continue;
        int fd = ::open(lock_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // Taking the lock, not only asking for it: no writer can take this
        // claim up again while it is judged, nor a second sweeper with it.
        if (file_lock::try_lock(fd) != 0 || ::fstat(fd, &opened) != 0 || !same_file(named, opened)) {
            ::close(fd);
            continue;
        }
        const Value journal = last_entry(read_body(fd));
        bool finished = false;
        try {
            finished = take(left_by(folder, lock, journal));
        } catch (...) {
            ::close(fd);
            throw;
        }
        if (finished) {
            for (const std::string &temporary : temporaries) ::unlink(at(folder, temporary).c_str());
            std::string reserved = text_member(journal, "reserved");
            const Value *inode = journal.is_object() ? member(journal, "reserved_inode") : nullptr;
            if (plain_name(reserved))
                remove_reservation(at(folder, reserved), lock,
                                   inode && inode->is_number_unsigned() ? inode->get<ino_t>() : 0);
            ::unlink(lock_path.c_str());
        }
        ::close(fd);
    }
}

Claim::Claim(std::string folder) : folder_(std::move(folder)) {
    sweep(folder_, [](const Left &left) { return left.note.is_null(); });
    const int dir = ::open(listed(folder_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) throw OSError(errno_message(errno, listed(folder_)));
    for (int attempt = 0; fd_ < 0; ++attempt) {
        lock_name_ = std::string(PREFIX) + random_tag();
        fd_ = file_lock::create_locked(dir, lock_name_, "");
        if (fd_ == -EEXIST && attempt < 8) continue;
        if (fd_ < 0) {
            ::close(dir);
            throw OSError(errno_message(-fd_, at(folder_, lock_name_)));
        }
    }
    ::close(dir);
}

Claim::~Claim() {
    if (fd_ < 0) return;
    if (!done_ && note_.is_object() && !placed_.empty()) {
        leave();
        return;
    }
    for (const std::string &temporary : temporaries_) ::unlink(temporary.c_str());
    ::unlink(at(folder_, lock_name_).c_str());
    file_lock::release(fd_);
}

std::string Claim::temporary(std::string_view ext) {
    std::string path = at(folder_, lock_name_ + "-" + std::to_string(++counter_) + std::string(ext));
    temporaries_.push_back(path);
    return path;
}

void Claim::set_note(Value note) {
    note_ = std::move(note);
    write_body();
}

void Claim::write_body() {
    Value journal = Value::object();
    journal["note"] = note_;
    Value placed = Value::array();
    for (const Placed &p : placed_) placed.push_back(Value{{"role", p.role}, {"name", p.name}});
    journal["placed"] = std::move(placed);
    if (!placing_name_.empty())
        journal["placing"] = Value{{"role", placing_role_}, {"name", placing_name_}, {"temporary", placing_temporary_}};
    if (!reserved_.empty()) journal["reserved"] = reserved_;
    if (reserved_inode_ != 0) journal["reserved_inode"] = static_cast<uint64_t>(reserved_inode_);
    const std::string line = dumps(journal) + "\n";
    for (size_t done = 0; done < line.size();) {
        ssize_t n = ::pwrite(fd_, line.data() + done, line.size() - done, journal_end_ + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw OSError(errno_message(errno, at(folder_, lock_name_)));
        done += static_cast<size_t>(n);
    }
    journal_end_ += static_cast<off_t>(line.size());
}

std::string Claim::place(const std::string &temporary, const std::function<std::string(int)> &names,
                         std::string_view role, bool replace) {
    auto given = [&](const std::string &name) {
        placed_.push_back({std::string(role), paths::basename(name)});
        placing_name_.clear();
        write_body();
        return name;
    };
    // Whole on the disk before any name is its: a power cut never leaves a
    // final name on an empty file.
    sync_file(temporary);
    placing_temporary_ = paths::basename(temporary);
    placing_role_ = role;
    std::string name;
    for (int n = 1; n <= 1000; ++n) {
        name = names(n);
        placing_name_ = paths::basename(name);
        write_body();
        if (replace) {
            if (::rename(temporary.c_str(), name.c_str()) != 0) break;
            return given(name);
        }
        const int err =
            common::file_lock::rename_exclusive(AT_FDCWD, temporary, name, at(folder_, moving_name(lock_name_)));
        if (err == 0) return given(name);
        if (err == EEXIST) continue;
        errno = err;
        if (!links_refused(err)) break;
        // Neither is to be had here: a reservation taken exclusively,
        // journalled first, then the file renamed over it once it is still
        // this claim's (a writer told to replace may have renamed its file
        // over it: that name is then taken).
        reserved_ = paths::basename(name);
        write_body();
        const int reserved = reserve(name);
        if (reserved == EEXIST) {
            reserved_.clear();
            reserved_inode_ = 0;
            continue;
        }
        if (reserved != 0) {
            errno = reserved;
            break;
        }
        if (!is_reservation_of(name, lock_name_, reserved_inode_)) {
            reserved_.clear();
            reserved_inode_ = 0;
            continue;
        }
        if (::rename(temporary.c_str(), name.c_str()) != 0) {
            int err = errno;
            remove_reservation(name, lock_name_, reserved_inode_);
            reserved_.clear();
            reserved_inode_ = 0;
            errno = err;
            break;
        }
        reserved_.clear();
        reserved_inode_ = 0;
        return given(name);
    }
    int err = errno;
    placing_name_.clear();
    write_body();
    throw OSError(errno_message(err ? err : EEXIST, name));
}

int Claim::reserve(const std::string &name) {
    const int linked = file_lock::make_symlink(reservation_text(lock_name_), name);
    if (linked == 0 || linked == EEXIST || !links_refused(linked)) return linked;
    // No symbolic links either: an empty file, journalled by its inode.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    struct stat st {};
    const int err = ::fstat(fd, &st) == 0 ? 0 : errno;
    ::close(fd);
    if (err != 0) {
        ::unlink(name.c_str());
        return err;
    }
    reserved_inode_ = st.st_ino;
    write_body();
    return 0;
}

void Claim::done() { done_ = true; }

void Claim::leave() {
    if (fd_ < 0) return;
    file_lock::release(fd_);
    fd_ = -1;
}

}  // namespace common::folder_claim
