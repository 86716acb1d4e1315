#include "plugins/rag/docmill/store/removal_aside.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/errors.hpp"
#include "common/file_identity.hpp"
#include "common/file_lock.hpp"
#include "common/paths.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/store/removal_rows.hpp"
#include "plugins/rag/docmill/store/stored_path.hpp"

namespace docmill::store {

namespace {

namespace ft = common::file_tree;
namespace paths = common::paths;
using common::file_lock::rename_exclusive;

constexpr std::string_view HIDDEN_PREFIX = ".docmill-removing-";
constexpr std::string_view LOCK_SUFFIX = ".lock";
constexpr std::string_view TEMP_SUFFIX = ".lock.tmp";
// The first field of a record that names its documents' sources; no name
// of the earlier records (name and owner only) holds a slash.
constexpr char RECORD_TAG[] = "/docmill-removal-2";
constexpr char OWNER_TAG[] = "owner:";
// A field after the entries: the id of the transaction that deletes their
// rows, appended once known, before its COMMIT. Its slash tells it from an
// entry's name.
constexpr char TXID_TAG[] = "/txid:";
constexpr char ALL_OWNERS[] = "all";

// Whether `name` in the folder is still the file open as `fd`.
bool still_named(int folder_fd, const std::string &name, int fd) {
    struct stat named {
    }, open{};
    return ::fstatat(folder_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
           common::same_file(named, open);
}

bool same_file(int folder_fd, const std::string &a, const std::string &b) {
    struct stat sa {
    }, sb{};
    return ::fstatat(folder_fd, a.c_str(), &sa, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstatat(folder_fd, b.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && common::same_file(sa, sb);
}

bool entry_exists(int folder_fd, const std::string &name) {
    struct stat st {};
    return ::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool plain_name(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The private name a move of `hidden` (or to it) passes through where the
// file system refuses rename flags (see common::file_lock::rename_exclusive).
std::string moving_name(const std::string &hidden) { return hidden + "~"; }

// What an entry that is not a regular file is, for a log line.
std::string entry_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "an entry of another kind";
}

// Gives a hidden file its name back: 0, or the errno. A file found under
// both names (a link fallback cut short) keeps its name; where a newer file
// took the name meanwhile (`superseded`), that one stands, as a save over the
// name would have replaced this one, and the hidden version goes. Only a
// regular file counts as that save: a later pass stores it under the name,
// replacing the rows. Anything else there (a folder, a link to whatever,
// `taken_by` saying which) is stored by no pass in the hidden version's
// place, so that version stays, with its record and its rows, until the name
// is free again (EEXIST).
int restore_name(int dir, const std::string &hidden, const std::string &name, bool &superseded, std::string &taken_by) {
    superseded = false;
    taken_by.clear();
    const int err = rename_exclusive(dir, hidden, name, moving_name(hidden));
    if (err != EEXIST || !entry_exists(dir, hidden)) return err;
    struct stat aside {
    }, named{};
    if (::fstatat(dir, hidden.c_str(), &aside, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    // Gone again since the rename found it: a later pass puts the file back.
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return EEXIST;
    if (!common::same_file(aside, named)) {
        if (!S_ISREG(named.st_mode)) {
            taken_by = entry_kind(named.st_mode);
            return EEXIST;
        }
        superseded = true;
    }
    return ::unlinkat(dir, hidden.c_str(), 0) == 0 ? 0 : errno;
}

// Why restore_name left a file hidden.
std::string not_restored(int err, const std::string &taken_by) {
    return taken_by.empty() ? common::errno_message(err) : "its name is taken by " + taken_by;
}

void log_superseded(const std::string &path) {
    logger().info("A newer file took the name of a file set aside by a removal; the newer one stands: " + path);
}

// What a record holds. Records of the earlier form name one document
// without its source (`sourced` false).
struct Record {
    bool sourced = false;
    std::optional<std::string> owner;
    std::vector<AsideEntry> entries;
    std::optional<std::string> txid;
};

bool txid_text(const std::string &text) {
    return !text.empty() && text.size() <= 20 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string owner_field(const std::optional<std::string> &owner) {
    return owner ? std::string(OWNER_TAG) + *owner : std::string(ALL_OWNERS);
}

bool read_owner(const std::string &field, std::optional<std::string> &owner) {
    if (field.starts_with(OWNER_TAG)) {
        owner = field.substr(sizeof(OWNER_TAG) - 1);
        return true;
    }
    return field == ALL_OWNERS;
}

std::string record_text(const std::optional<std::string> &owner, const std::vector<AsideEntry> &entries) {
    std::string out = std::string(RECORD_TAG) + '\0' + owner_field(owner) + '\0';
    for (const auto &e : entries) out += e.name + '\0' + e.source + '\0';
    return out;
}

std::optional<Record> read_record(int fd) {
    std::string data;
    char buf[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        at += n;
    }
    std::vector<std::string> fields;
    bool cut = false;  // the last field has no NUL
    for (size_t start = 0; start < data.size();) {
        const size_t nul = data.find('\0', start);
        if (nul == std::string::npos) {
            fields.push_back(data.substr(start));
            cut = true;
            break;
        }
        fields.push_back(data.substr(start, nul - start));
        start = nul + 1;
    }
    Record r;
    if (!fields.empty() && fields[0] == RECORD_TAG) {
        // Tag, owner, then name and source pairs, every field ended by NUL
        // (the record was made whole), then the fields appended later: one
        // cut short by a kill, or empty, is as if not written.
        if (fields.size() < 2 || !read_owner(fields[1], r.owner)) return std::nullopt;
        size_t i = 2;
        for (; i < fields.size() && !fields[i].empty() && fields[i][0] != '/'; i += 2) {
            if (i + 1 >= fields.size() || (cut && i + 1 == fields.size() - 1) || !plain_name(fields[i]) ||
                fields[i + 1].empty())
                return std::nullopt;
            r.entries.push_back({fields[i], fields[i + 1]});
        }
        if (r.entries.empty()) return std::nullopt;
        for (; i < fields.size(); ++i) {
            if (cut && i == fields.size() - 1) break;
            if (fields[i].starts_with(TXID_TAG) && txid_text(fields[i].substr(sizeof(TXID_TAG) - 1)))
                r.txid = fields[i].substr(sizeof(TXID_TAG) - 1);
        }
        r.sourced = true;
        return r;
    }
    if (fields.size() != 2 || data.find('\0') == std::string::npos || !plain_name(fields[0]) ||
        !read_owner(fields[1], r.owner))
        return std::nullopt;
    r.entries.push_back({fields[0], {}});
    return r;
}

std::string base_of_lock(const std::string &lock_name) {
    return lock_name.substr(0, lock_name.size() - LOCK_SUFFIX.size());
}

std::string hidden_name(const std::string &base, size_t i, bool sourced) {
    return sourced ? base + "-" + std::to_string(i) : base;
}

// The owner's folder name of an absolute path within the library ("" at its
// root), by whichever spelling of the root it is written under.
std::optional<std::string> owner_part(const std::string &path, const LibraryRoot &root) {
    for (const std::string *r : {&root.abs_root, &root.real_root}) {
        if (r->empty() || !ft::within(path, *r)) continue;
        if (path == *r) return std::string();
        const std::string rest = path.substr(*r == "/" ? 1 : r->size() + 1);
        return rest.substr(0, rest.find('/'));
    }
    return std::nullopt;
}

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity &) const = default;
};

std::optional<Identity> identity_of(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino};
}

// The owner's folder of the folder `path` (absolute), told by device and
// inode: going down its path from the top, the first folder that is the
// library's root, then the next one down (the root itself for the root).
// Nullopt when no folder on its path is the root.
std::optional<Identity> owner_folder_of(const std::string &path, const Identity &root) {
    if (path.empty() || path[0] != '/') return std::nullopt;
    std::vector<std::string> down = {"/"};
    for (size_t at = 1; at <= path.size();) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        if (slash > at) down.push_back(path.substr(0, slash));
        at = slash + 1;
    }
    for (size_t k = 0; k < down.size(); ++k)
        if (identity_of(down[k]) == root) return k + 1 < down.size() ? identity_of(down[k + 1]) : root;
    return std::nullopt;
}

bool same_folder(const std::string &path, int folder_fd) {
    struct stat a {
    }, b{};
    return ::stat(path.c_str(), &a) == 0 && ::fstat(folder_fd, &b) == 0 && common::same_file(a, b);
}

bool is_unnamed_record(const std::string &name) {
    return name.starts_with(HIDDEN_PREFIX) &&
           (name.ends_with(TEMP_SUFFIX) || name.ends_with(std::string(TEMP_SUFFIX) + "~"));
}

class Pass {
  public:
    Pass(const ft::OpenFolder &folder, const std::string &spelled, const LibraryRoot &root, const RowsLeft &rows_left)
        : dir_(folder.fd()), spelled_(paths::abspath(spelled)), root_(root), rows_left_(rows_left) {}

    std::vector<SettledRemoval> run(const std::vector<std::string> &names) {
        if (root_.empty()) return {};
        // Only a folder of the library: a link out of it leads to pairs no
        // removal of this library made.
        std::string real;
        try {
            real = ft::realpath(spelled_);
        } catch (const std::exception &) {
            return {};
        }
        // Judged by the folder opened: its path may lead elsewhere by now (a
        // link swapped in since), and then the pass does nothing.
        if (!ft::within(real, root_.real_root) || !same_folder(real, dir_)) return {};
        owner_ = owner_part(spelled_, root_);
        if (!owner_) owner_ = owner_part(real, root_);
        root_identity_ = identity_of(root_.real_root);
        library_ = library_at(root_.abs_root);
        for (const auto &name : names) {
            // A leftover of a maker that ended between making its record and
            // naming it (under its temporary name, or the private name of its
            // naming's move).
            if (is_unnamed_record(name)) common::file_lock::remove_if_unheld(dir_, name);
            if (is_set_aside_lock_name(name)) settle_record(name);
        }
        return std::move(settled_);
    }

  private:
    std::string shown(const std::string &name) const { return paths::join(spelled_, name); }

    void stays(const std::string &why, const std::string &name) {
        logger().error("A file set aside by an interrupted removal stays: " + why + ": " + shown(name));
    }

    // The owner's folder this pass was reached by, told by device and inode.
    const std::optional<Identity> &own_owner_folder() {
        if (!owner_folder_asked_) {
            owner_folder_asked_ = true;
            if (root_identity_) owner_folder_ = owner_folder_of(spelled_, *root_identity_);
            if (!owner_folder_ && root_identity_) {
                try {
                    owner_folder_ = owner_folder_of(ft::realpath(spelled_), *root_identity_);
                } catch (const std::exception &) {
                }
            }
        }
        return owner_folder_;
    }

    // Whether the record's sources are of this folder and of the owner's
    // folder this pass was reached by; a source spelled by another path to
    // the library (a link, a second mount) is judged by the folders it names.
    bool of_this_folder(const Record &r) {
        for (const auto &e : r.entries) {
            const std::string folder = paths::dirname(e.source);
            if (folder != ingest::stored_path_text(spelled_) && !same_folder(folder, dir_)) return false;
            // The owner's folder of the source's folder: a document at the
            // library's root is of no owner's folder, as the root itself.
            if (owner_part(folder, root_) == owner_) continue;
            const std::optional<Identity> &own = own_owner_folder();
            const std::optional<Identity> theirs =
                root_identity_ ? owner_folder_of(folder, *root_identity_) : std::nullopt;
            if (!own || !theirs || !(*own == *theirs)) return false;
        }
        return true;
    }

    // A move through the private name that its process's end cut short: the
    // file there is the set-aside one (once more, or alone), or a save that
    // came in meanwhile, which gets its name back.
    void finish_cut_move(const std::string &hidden, const std::string &name) {
        const std::string moving = moving_name(hidden);
        if (!entry_exists(dir_, moving)) return;
        std::string taken_by;
        if (!entry_exists(dir_, hidden))
            ::renameat(dir_, moving.c_str(), dir_, hidden.c_str());
        else if (same_file(dir_, moving, hidden))
            ::unlinkat(dir_, moving.c_str(), 0);
        else if (bool superseded = false; restore_name(dir_, moving, name, superseded, taken_by) != 0)
            stays("a file saved meanwhile could not get its name back (" + shown(moving) + ")" +
                      (taken_by.empty() ? "" : ": its name is taken by " + taken_by),
                  name);
        else if (superseded)
            log_superseded(shown(name));
    }

    void settle_record(const std::string &lock_name) {
        // A record of this process's is never opened here: closing it would
        // drop a classic lock.
        if (common::file_lock::held_here_at(dir_, lock_name)) return;
        const int fd = ::openat(dir_, lock_name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st {};
        // A lock held is a removal under way; one that cannot be taken cannot be judged.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || common::file_lock::try_lock(fd) != 0 ||
            !still_named(dir_, lock_name, fd)) {
            ::close(fd);
            return;
        }
        const std::string base = base_of_lock(lock_name);
        std::optional<Record> record = read_record(fd);
        if (!record) {
            stays("its record cannot be read", lock_name);
            ::close(fd);
            return;
        }
        for (size_t i = 0; i < record->entries.size(); ++i)
            finish_cut_move(hidden_name(base, i, record->sourced), record->entries[i].name);
        std::vector<size_t> open;
        for (size_t i = 0; i < record->entries.size(); ++i)
            if (entry_exists(dir_, hidden_name(base, i, record->sourced))) open.push_back(i);
        if (open.empty()) {
            // Its files went (or had not yet been moved): only the record is left.
            ::unlinkat(dir_, lock_name.c_str(), 0);
            ::close(fd);
            return;
        }
        if (!record->sourced) {
            // The earlier record does not say where the rows are stored: the
            // folder's own spelling can prove them there, never gone.
            record->entries[0].source = ingest::stored_source(spelled_, record->entries[0].name);
        } else if (!of_this_folder(*record)) {
            for (size_t i : open)
                stays("its record is of another folder or owner", hidden_name(base, i, record->sourced));
            ::close(fd);
            return;
        }
        std::vector<std::string> sources;
        for (size_t i : open) sources.push_back(record->entries[i].source);
        std::optional<std::set<std::string>> left;
        if (record->txid) {
            // The removal's transaction was under way: rows in sight prove
            // nothing while its COMMIT may still land.
            std::optional<std::string> status;
            try {
                if (rows_left_.status) status = rows_left_.status(*record->txid);
            } catch (const std::exception &e) {
                for (size_t i : open)
                    stays(std::string("its removal's outcome could not be asked (") + e.what() + ")",
                          record->entries[i].name);
                ::close(fd);
                return;
            }
            // Committed or aborted, the rows tell the rest: after a failover
            // to a standby, ids are handed out again and "committed" may be
            // another transaction's, so a file goes only where none of its
            // rows is left.
            if (status != "committed" && status != "aborted") {
                for (size_t i : open) stays("its removal's transaction has not ended yet", record->entries[i].name);
                ::close(fd);
                return;
            }
        }
        try {
            if (!left) left = rows_left_(sources, record->owner, library_);
        } catch (const std::exception &e) {
            for (size_t i : open)
                stays(std::string("its rows could not be looked up (") + e.what() + ")", record->entries[i].name);
            ::close(fd);
            return;
        }
        bool all_done = true;
        for (size_t i : open) {
            const AsideEntry &entry = record->entries[i];
            const std::string hidden = hidden_name(base, i, record->sourced);
            const bool there = left->count(entry.source) > 0;
            if (!there && !record->sourced) {
                stays("its record does not say where its rows are stored", entry.name);
                all_done = false;
                continue;
            }
            bool superseded = false;
            std::string taken_by;
            const int err = there ? restore_name(dir_, hidden, entry.name, superseded, taken_by)
                                  : (::unlinkat(dir_, hidden.c_str(), 0) == 0 ? 0 : errno);
            if (err != 0) {
                stays("it could not be settled (" + shown(hidden) + "): " + not_restored(err, taken_by), entry.name);
                all_done = false;
                continue;
            }
            if (superseded) {
                // Not put back: the name is the newer file's, a document as any other.
                log_superseded(shown(entry.name));
                continue;
            }
            logger().info(std::string(there ? "Put back a file whose removal was interrupted: "
                                            : "Finished the interrupted removal of: ") +
                          shown(entry.name));
            settled_.push_back({entry.name, entry.source, there, record->owner});
        }
        if (all_done) ::unlinkat(dir_, lock_name.c_str(), 0);
        ::close(fd);
    }

    int dir_;
    std::string spelled_;
    const LibraryRoot &root_;
    const RowsLeft &rows_left_;
    std::optional<std::string> owner_;
    std::optional<Identity> root_identity_, owner_folder_;
    Library library_;  // the root by device and inode: the documents' rows under each of its spellings
    bool owner_folder_asked_ = false;
    std::vector<SettledRemoval> settled_;
};

}  // namespace

bool is_set_aside_lock_name(const std::string &name) {
    return name.size() > HIDDEN_PREFIX.size() + LOCK_SUFFIX.size() && name.starts_with(HIDDEN_PREFIX) &&
           name.ends_with(LOCK_SUFFIX);
}

bool is_set_aside_leftover_name(const std::string &name) {
    return is_set_aside_lock_name(name) || is_unnamed_record(name);
}

SetAside SetAside::take(const ft::OpenFolder &folder, const std::vector<AsideEntry> &entries,
                        const std::optional<std::string> &owner) {
    const std::string shown = entries.empty() ? folder.path() : paths::join(folder.path(), entries.front().name);
    SetAside aside;
    aside.folder_fd_ = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
    if (aside.folder_fd_ < 0) throw common::OSError(common::errno_message(errno, shown));
    aside.folder_path_ = folder.path();
    aside.entries_ = entries;
    aside.states_.assign(entries.size(), NOT_MOVED);
    aside.errors_.assign(entries.size(), std::string());
    const std::string record = record_text(owner, entries);
    const int dir = aside.folder_fd_;
    for (int n = 0; n < 100 && aside.lock_fd_ < 0; ++n) {
        // A random part beside the process id: records that stay for good
        // never use up the names of a process id that is always the same.
        const std::string base = std::string(HIDDEN_PREFIX) + std::to_string(::getpid()) + "-" + common::random_tag();
        const std::string lock_name = base + std::string(LOCK_SUFFIX);
        if (entry_exists(dir, base) || entry_exists(dir, base + "-0")) continue;
        const int fd = common::file_lock::create_locked(dir, lock_name, record);
        if (fd == -EEXIST) continue;
        if (fd < 0) throw common::OSError(common::errno_message(-fd, shown));
        aside.lock_fd_ = fd;
        aside.base_ = base;
    }
    if (aside.lock_fd_ < 0) throw common::OSError(common::errno_message(EEXIST, shown));
    for (size_t i = 0; i < entries.size(); ++i) {
        const int moved = entries[i].name.empty()
                              ? ENOENT
                              : rename_exclusive(dir, entries[i].name, aside.hidden(i), moving_name(aside.hidden(i)));
        if (moved == 0) {
            aside.states_[i] = ASIDE;
            continue;
        }
        aside.errors_[i] = common::errno_message(moved, paths::join(folder.path(), entries[i].name));
        // A move that failed halfway left a file under a private name (a save
        // that could not get its name back): the record stays for a later
        // settling pass to give each its place.
        if (entry_exists(dir, aside.hidden(i)) || entry_exists(dir, moving_name(aside.hidden(i))))
            aside.states_[i] = STUCK;
    }
    // Nothing moved: the record goes at once.
    aside.end_if_done();
    return aside;
}

SetAside::SetAside(SetAside &&other) noexcept
    : folder_fd_(other.folder_fd_),
      lock_fd_(other.lock_fd_),
      folder_path_(std::move(other.folder_path_)),
      base_(std::move(other.base_)),
      entries_(std::move(other.entries_)),
      states_(std::move(other.states_)),
      errors_(std::move(other.errors_)) {
    other.folder_fd_ = other.lock_fd_ = -1;
    other.states_.clear();
}

SetAside::~SetAside() {
    for (size_t i = 0; i < states_.size(); ++i)
        if (states_[i] == ASIDE) put_back(i);
    end_if_done();
    if (folder_fd_ >= 0) ::close(folder_fd_);
}

std::string SetAside::hidden(size_t i) const { return hidden_name(base_, i, true); }

void SetAside::end_if_done() {
    if (lock_fd_ < 0) return;
    if (std::any_of(states_.begin(), states_.end(), [](State s) { return s == ASIDE; })) return;
    // The record goes while its lock is held, so no settling pass reads it
    // half gone; it stays where a file is left set aside.
    if (std::none_of(states_.begin(), states_.end(), [](State s) { return s == STUCK; }))
        ::unlinkat(folder_fd_, (base_ + std::string(LOCK_SUFFIX)).c_str(), 0);
    common::file_lock::release(lock_fd_);
    lock_fd_ = -1;
}

void SetAside::finish(size_t i) {
    if (::unlinkat(folder_fd_, hidden(i).c_str(), 0) != 0)
        throw common::OSError(common::errno_message(errno, paths::join(folder_path_, entries_[i].name)));
    states_[i] = DONE;
    end_if_done();
}

void SetAside::put_back(size_t i) {
    bool superseded = false;
    std::string taken_by;
    const int err = restore_name(folder_fd_, hidden(i), entries_[i].name, superseded, taken_by);
    if (superseded) log_superseded(paths::join(folder_path_, entries_[i].name));
    if (err != 0) {
        // The record stays beside the file, so a later removal or run puts it back.
        logger().error(
            "File left under another name after a failed removal: " + paths::join(folder_path_, entries_[i].name) +
            " -> " + paths::join(folder_path_, hidden(i)) + " (" + not_restored(err, taken_by) + ")");
        states_[i] = STUCK;
    } else {
        states_[i] = DONE;
    }
    end_if_done();
}

void SetAside::note_transaction(const std::string &txid) {
    if (lock_fd_ < 0 || !txid_text(txid)) return;
    // Appended whole or not at all as a reader takes it: a field cut short
    // has no NUL, and is read as not written.
    const std::string field = std::string(TXID_TAG) + txid + '\0';
    struct stat st {};
    if (::fstat(lock_fd_, &st) != 0)
        throw common::OSError(
            common::errno_message(errno, paths::join(folder_path_, base_ + std::string(LOCK_SUFFIX))));
    for (size_t done = 0; done < field.size();) {
        const ssize_t n = ::pwrite(lock_fd_, field.data() + done, field.size() - done, st.st_size + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            throw common::OSError(common::errno_message(n < 0 ? errno : EIO,
                                                        paths::join(folder_path_, base_ + std::string(LOCK_SUFFIX))));
        done += static_cast<size_t>(n);
    }
}

void SetAside::leave() {
    for (auto &s : states_)
        if (s == ASIDE) s = STUCK;
    end_if_done();
}

LibraryRoot library_root(const std::string &rag_docs_path) {
    LibraryRoot root;
    if (rag_docs_path.empty() || rag_docs_path.find('\0') != std::string::npos) return root;
    try {
        root.real_root = ft::realpath(rag_docs_path);
        root.abs_root = paths::abspath(rag_docs_path);
    } catch (const std::exception &) {
        root = LibraryRoot{};
    }
    return root;
}

RowsLeft rows_left_in(std::function<std::shared_ptr<PostgreSQLWrapper>()> store) {
    auto bound = std::make_shared<std::shared_ptr<PostgreSQLWrapper>>();
    return RowsLeft{[store, bound](const std::vector<std::string> &sources, const std::optional<std::string> &owner,
                                   const Library &library) {
                        if (!*bound) *bound = store();
                        if (!*bound) throw common::RuntimeError("the document store is not available");
                        return sources_with_rows(**bound, sources, owner, library);
                    },
                    [store, bound](const std::string &txid) {
                        if (!*bound) *bound = store();
                        if (!*bound) throw common::RuntimeError("the document store is not available");
                        return transaction_status(**bound, txid);
                    }};
}

std::vector<SettledRemoval> settle_opened_folder(const ft::OpenFolder &folder, const std::string &spelled,
                                                 const LibraryRoot &root, const RowsLeft &rows_left) {
    try {
        return Pass(folder, spelled, root, rows_left).run(folder.names());
    } catch (const std::exception &) {
        return {};
    }
}

std::vector<SettledRemoval> settle_folder_at(const std::string &folder_path, const LibraryRoot &root,
                                             const RowsLeft &rows_left) {
    try {
        return settle_opened_folder(ft::OpenFolder::open(folder_path), folder_path, root, rows_left);
    } catch (const std::exception &) {
        return {};
    }
}

void settle_walked_folder(ft::WalkedFolder &folder, const LibraryRoot &root, const RowsLeft &rows_left) {
    if (std::none_of(folder.files.begin(), folder.files.end(),
                     [](const ft::WalkEntry &e) { return is_set_aside_leftover_name(e.name); }))
        return;
    for (const auto &s : settle_folder_at(folder.path, root, rows_left))
        if (s.put_back) folder.files.push_back({s.name, false});
}

}  // namespace docmill::store
