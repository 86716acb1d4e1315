// A writer's claim on a folder while it writes files there under temporary
// names and gives them their final names: a hidden lock file whose lock
// (common/file_lock) lives exactly as long as the writer's process, however
// that ends. A later writer in the folder tells the leftovers of a writer
// that is gone from the files of one still writing by that lock, never by a
// process id. The lock file's body is a small journal for whoever finds the
// claim after its writer ended: what the writer meant to record (its note),
// which names it gave, which name it was giving. Each change is appended as
// a whole line, never written over an earlier one, so no kill tears it: the
// last whole line is the journal.
//
// Final names are given in one step that never replaces a file another
// writer placed (common::file_lock::rename_exclusive: renameat2 with
// RENAME_NOREPLACE, else a hard link and the temporary name removed); where
// neither is to be had (some FUSE file systems), an exclusive reservation
// that the file is renamed over: a symbolic link that leads nowhere and
// names its claim (an empty file where there are no symbolic links),
// journalled so that one left by a writer killed in between is removed by
// the next sweep, and only while it is still that claim's.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_lock.hpp"
#include "common/json.hpp"

namespace common::folder_claim {

// One name a claim gave: `role` as its writer said, `name` a file name in the folder.
struct Placed {
    std::string role, name;
};

// A claim whose writer is gone, as a later writer finds it.
struct Left {
    Value note;                  // null when its writer left none
    std::vector<Placed> placed;  // the names it gave that still hold its files
};

class Claim {
  public:
    // Removes the claims in `folder` that writers without a note left, then
    // takes a new one. `folder` is spelled as the caller's paths spell it ("" is
    // the working folder). Throws common::OSError when the folder cannot hold
    // the lock file.
    explicit Claim(std::string folder);
    // Removes the temporaries it named and its lock file; a claim that gave
    // a name under a note is left instead (see leave()).
    ~Claim();
    Claim(const Claim &) = delete;
    Claim &operator=(const Claim &) = delete;

    // A fresh path in the folder for a temporary file ending in `ext`; the
    // file is not made. Temporaries are hidden names no report pattern matches.
    std::string temporary(std::string_view ext);
    // What a later writer gets if this one ends before done(): kept in the body.
    void set_note(Value note);
    // Gives `temporary` the first name of names(1), names(2), ... that is free
    // (at most 1000 tried), or names(1) replacing whatever is there when
    // `replace`. Every name is in the claim's folder. Answers the name given,
    // spelled as names() spells it. Throws common::OSError (the temporary then
    // stays where it was).
    std::string place(const std::string &temporary, const std::function<std::string(int)> &names, std::string_view role,
                      bool replace = false);
    // The note's purpose is met (its record written): the destructor removes
    // the claim whatever it placed.
    void done();
    // Keeps the lock file and its journal, and any temporary still there, for
    // the next writer in the folder, and drops the lock.
    void leave();

  private:
    void write_body();
    // Reserves `name` for a rename over it: 0, or the errno (EEXIST: taken).
    int reserve(const std::string &name);
    std::string folder_, lock_name_;
    int fd_ = -1;
    off_t journal_end_ = 0;  // where the journal's next line goes
    unsigned counter_ = 0;
    bool done_ = false;
    Value note_;
    std::vector<Placed> placed_;
    std::vector<std::string> temporaries_;
    std::string placing_temporary_, placing_name_, placing_role_, reserved_;
    ino_t reserved_inode_ = 0;  // of an empty-file reservation
};

// For each claim in `folder` whose writer is gone: `take(left)` answers
// whether it is done with it; its temporaries, a reservation it left empty
// and its lock file are then removed. A claim whose writer may still run
// (its lock held, or not to be told) is left alone. `take` runs with the
// claim held, so no other writer takes it meanwhile.
void sweep(const std::string &folder, const std::function<bool(const Left &)> &take);

// Whether the entry `name` of `folder` is a claim's reservation of that name
// (a symbolic link that leads nowhere and names its claim): no file of
// anyone's, whatever a listing of the folder says of it, and not to be looked
// through. An empty-file reservation is not told apart (readers take an empty
// file for a missing one).
bool is_reservation(const std::string &folder, const std::string &name);

// For tests: place() takes these steps as refused by the file system (see
// common/file_lock).
using common::file_lock::refuse_for_tests;
using common::file_lock::Refused;

}  // namespace common::folder_claim
