// Documents set aside while their removal runs, so that each file and its
// rows go together or neither does, across failures and kills.
//
// The files of one folder removed together are renamed to hidden names of
// that folder, ".docmill-removing-<pid>-<tag>-<k>" (<tag> random), beside
// one record, ".docmill-removing-<pid>-<tag>.lock", that holds the owner
// their rows are deleted for and, for each, its name and its stored source
// (the text its rows are stored and deleted by). The removing process holds a lock on the
// record for as long as the removal runs; the kernel (or the NFS server)
// drops it when the process ends however it ends. A record whose lock nobody
// holds is of a removal that did not finish, whatever process id its name
// carries: each of its files is finished when the store says no rows of its
// document are left (under its source or another stored spelling of the
// library), and put back under its name when they are there. No
// hidden name ends in a document extension, so no walk of the library lists
// them as documents.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "common/file_tree.hpp"

namespace docmill::store {

class PostgreSQLWrapper;
struct Library;

// One document of a set-aside: its name in the folder and its stored source.
struct AsideEntry {
    std::string name;
    std::string source;
};

class SetAside {
  public:
    // Sets the entries of `folder` aside under one record, for the removal
    // of their rows of `owner` (nullopt: of every owner). An entry whose file
    // could not be moved is not set aside (moved() false, error() says why).
    // Throws OSError when the record could not be made; nothing moved then.
    static SetAside take(const common::file_tree::OpenFolder &folder, const std::vector<AsideEntry> &entries,
                         const std::optional<std::string> &owner);
    SetAside(SetAside &&other) noexcept;
    SetAside &operator=(SetAside &&) = delete;
    SetAside(const SetAside &) = delete;
    // Puts back every file still set aside.
    ~SetAside();

    bool moved(size_t i) const { return states_[i] == ASIDE; }
    const std::string &error(size_t i) const { return errors_[i]; }

    // Removes entry i's file, its rows being gone. Throws OSError when it
    // could not be removed (it is still set aside then).
    void finish(size_t i);
    // Gives entry i's file its name back; where a newer regular file took
    // the name meanwhile, that one stands and this one goes; logs where it
    // could not be (the file then stays set aside for a later settling pass),
    // as where a folder or a link took the name.
    void put_back(size_t i);
    // Leaves every file still set aside as it is, for a later settling pass
    // to judge by the store (whether their rows went cannot be told now).
    void leave();
    // Notes in the record the id of the transaction that deletes the rows,
    // before its COMMIT: a later pass judges the files by its status. Throws
    // OSError when it could not be noted (the record then reads as before).
    void note_transaction(const std::string &txid);

  private:
    enum State { NOT_MOVED, ASIDE, DONE, STUCK };
    SetAside() = default;
    std::string hidden(size_t i) const;
    // Once no file is left aside: the record goes, then the lock.
    void end_if_done();

    int folder_fd_ = -1;
    int lock_fd_ = -1;
    std::string folder_path_, base_;
    std::vector<AsideEntry> entries_;
    std::vector<State> states_;
    std::vector<std::string> errors_;
};

// Whether an entry's name is the record of a set-aside.
bool is_set_aside_lock_name(const std::string &name);
// Whether an entry's name is a record, or a record's temporary that a maker
// that ended may have left: what a settling pass of the folder judges.
bool is_set_aside_leftover_name(const std::string &name);

// The documents root a settling pass may act in, as the settings name it
// and resolved; a pass acts only on a folder that resolves within it.
struct LibraryRoot {
    std::string abs_root;   // absolute, links kept
    std::string real_root;  // links resolved
    bool empty() const { return real_root.empty(); }
};
// Empty when `rag_docs_path` is empty or names no folder.
LibraryRoot library_root(const std::string &rag_docs_path);

// Of `sources`, those whose documents have rows of `owner` (nullopt: of any
// owner) under any stored spelling of `library` (store::sources_with_rows).
// Throws when the store cannot tell.
using RowsOf = std::function<std::set<std::string>(const std::vector<std::string> &sources,
                                                   const std::optional<std::string> &owner, const Library &library)>;
// The store's status of a transaction by its id ("committed", "aborted",
// "in progress"; nullopt when it cannot tell). Throws when it cannot be asked.
using TransactionStatus = std::function<std::optional<std::string>(const std::string &txid)>;

// What a settling pass asks the store: the rows left and, for a record that
// names its removal's transaction, that transaction's status (none: such a
// record waits).
struct RowsLeft {
    RowsOf rows;
    TransactionStatus status;
    RowsLeft() = default;
    RowsLeft(RowsOf rows_of, TransactionStatus status_of) : rows(std::move(rows_of)), status(std::move(status_of)) {}
    template <class F>
    requires std::is_invocable_r_v<std::set<std::string>, F &, const std::vector<std::string> &,
                                   const std::optional<std::string> &, const Library &>
    RowsLeft(F f) : rows(std::move(f)) {}
    explicit operator bool() const { return static_cast<bool>(rows); }
    std::set<std::string> operator()(const std::vector<std::string> &sources, const std::optional<std::string> &owner,
                                     const Library &library) const {
        return rows(sources, owner, library);
    }
};

// RowsLeft over the module's own store (`store` binds it on first use; null
// when there is none: nothing can be told).
RowsLeft rows_left_in(std::function<std::shared_ptr<PostgreSQLWrapper>()> store);

struct SettledRemoval {
    std::string name;                  // the document's name in the folder
    std::string source;                // the stored source its rows were looked up by
    bool put_back = false;             // its rows were there: it has its name again
    std::optional<std::string> owner;  // the owner its rows were deleted for
};

// Settles the set-asides of ended removals in `folder`, opened from the
// path `spelled` (as the caller names it): each file goes when no rows of
// its record's source are left under any stored spelling of the library
// (nor under one that cannot be told from it), and is put back when they
// are there; a
// record that names its removal's transaction is judged by that
// transaction's status first (in progress or not to be told: they wait;
// committed or aborted: by the rows, one lookup for the record, since after
// a failover an id may be handed out again). A pass acts only where
// `spelled` resolves within the library, and judges a record only when its
// sources' folder is this folder and their owner's folder the one `spelled`
// is in, each told by device and inode, whatever spelling of the library
// either path takes (a folder link into another owner's folder shows
// that owner's records, which are left to that owner's passes). A file
// whose rows cannot be looked up now waits; one whose name a newer regular
// file took since goes, the newer one standing; one whose name anything else
// took (a folder, a link) stays until the name is free; one whose record
// cannot be read stays; each pass that meets one says so in one log line
// naming it. Best effort: never throws.
std::vector<SettledRemoval> settle_opened_folder(const common::file_tree::OpenFolder &folder,
                                                 const std::string &spelled, const LibraryRoot &root,
                                                 const RowsLeft &rows_left);

// The same for the folder at `folder_path`; nothing when it cannot be opened.
std::vector<SettledRemoval> settle_folder_at(const std::string &folder_path, const LibraryRoot &root,
                                             const RowsLeft &rows_left);

// The same for a folder a walk visits, when its files hold a record: the
// files put back join its files.
void settle_walked_folder(common::file_tree::WalkedFolder &folder, const LibraryRoot &root, const RowsLeft &rows_left);

}  // namespace docmill::store
