// A document set aside while its removal runs, so that its file and its rows
// go together or neither does, across failures and kills.
//
// The file is renamed to a hidden name of its own folder,
// ".docmill-removing-<pid>-<n>", beside a lock file of that name plus ".lock"
// that records the document's name and the owner its rows are deleted for.
// The removing process holds a lock on that file for as long as the removal
// runs; the kernel (or the NFS server) drops it when the process ends however
// it ends. A leftover whose lock nobody holds is of a removal that did not
// finish, whatever process id its name carries (ids are reused, and
// processes of other containers sharing the folder look absent): it is
// finished when its rows are gone and put back under its name when they are
// still there. Neither name ends in a document extension, so no walk of the
// library lists them as documents.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/file_tree.hpp"

namespace docmill::store {
class PostgreSQLWrapper;
}

namespace docmill::library {

// Renames `from` to `to` in the folder `dir_fd`, never over an entry that
// exists: 0, or the errno (EEXIST when `to` is taken). Where the file system refuses rename flags (an NFS
// client, FUSE without rename2), by a hard link to `to` and the removal of
// `from`; where it has no hard links either, by a rename after checking
// that `to` is free.
int rename_exclusive(int dir_fd, const std::string &from, const std::string &to);

class SetAside {
  public:
    // Sets the entry `name` of `folder` aside for the removal of its rows of
    // `owner` (nullopt: of every owner). Throws OSError, nothing changed.
    static SetAside take(const common::file_tree::OpenFolder &folder, const std::string &name,
                         const std::optional<std::string> &owner);
    SetAside(SetAside &&other) noexcept;
    SetAside &operator=(SetAside &&) = delete;
    SetAside(const SetAside &) = delete;
    ~SetAside();

    // Removes the file; the set-aside has ended. Throws OSError when the file
    // could not be removed (it is still set aside then).
    void finish();
    // Gives the file its name back; logs where it could not be (the leftover
    // then stays for a later removal or ingestion run to settle).
    void put_back();

  private:
    SetAside() = default;
    void release();

    int folder_fd_ = -1;
    int lock_fd_ = -1;
    std::string folder_path_, name_, hidden_, lock_name_, key_;
};

// Whether an entry's name is the lock file of a set-aside document.
bool is_set_aside_lock_name(const std::string &name);

// Whether rows of the document at `path` (as the file system names it) are
// still stored for `owner` (nullopt: any owner); nullopt when that cannot
// be told (the lookup failed).
using RowsLeft = std::function<std::optional<bool>(const std::string &path, const std::optional<std::string> &owner)>;

// RowsLeft over the module's own store (`store` binds it on first use, null
// when there is none).
RowsLeft store_rows_left(std::function<std::shared_ptr<store::PostgreSQLWrapper>()> store);

struct SettledRemoval {
    std::string name;                  // the document's name in the folder
    bool put_back = false;             // its rows were there: it has its name again
    std::optional<std::string> owner;  // the owner its rows were deleted for
};

// Settles the set-aside documents in `folder` whose removal's process has
// ended: each is removed when its rows are gone and put back when they are
// there; one whose rows cannot be looked up, or whose lock is held, stays.
// Best effort: a failure is logged, never thrown.
std::vector<SettledRemoval> settle_interrupted_removals(const common::file_tree::OpenFolder &folder,
                                                        const RowsLeft &rows_left);

// The same for a folder a walk visits, when its files hold a set-aside
// document's lock: the files put back join its files.
void settle_walked_folder(common::file_tree::WalkedFolder &folder, const RowsLeft &rows_left);

// The same for the folder at `folder_path`, opened as it is named; nothing
// when it cannot be opened.
std::vector<SettledRemoval> settle_interrupted_removals(const std::string &folder_path, const RowsLeft &rows_left);

}  // namespace docmill::library
