// Whole-file write locks that tell whether their holder still runs. An
// open-file-description lock stands against every other open of the file,
// the holder's own process included, and no other descriptor closing drops
// it; where a file system refuses those, a classic process lock stands in.
// The kernel (or the NFS server) drops either when the holder ends, however
// it ends.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace common::file_lock {

// Takes the lock on the open file without waiting: 0, or the errno (EAGAIN
// or EACCES while another holds it).
int try_lock(int fd);

// Whether another holds the lock on the open file (opened for reading is
// enough); nullopt when that cannot be told.
std::optional<bool> held_elsewhere(int fd);

// Renames `from` to `to` in the folder `dir_fd`, never over an entry that
// exists: 0, or the errno (EEXIST when `to` is taken). Where the file system
// refuses rename flags (an NFS client, FUSE without rename2): a hard link to
// `to`, then `from` moved by a plain rename to the private name `aside` (a
// name of the folder nobody else makes; empty: a fresh hidden one) and
// removed there once it proves the file linked. A file saved over `from`
// meanwhile keeps that name and the move is undone (EBUSY); nothing is left
// under another name. Where it has no hard links either, nothing is renamed
// and the link's error is answered (a plain rename could replace an entry
// made meanwhile). A process killed within leaves at most `to` and `aside`
// as further names of the file, which its caller judges.
int rename_exclusive(int dir_fd, const std::string &from, const std::string &to, const std::string &aside = {});

// For tests: rename_exclusive takes these steps as refused by the file
// system, as some FUSE and NFS mounts refuse them.
struct Refused {
    bool links = false, no_replace_flag = false;
};
void refuse_for_tests(Refused refused);
// For tests: called with 1, 2, ... just before each step of rename_exclusive's
// fallback that comes after its first look at `from` (empty: none).
void before_fallback_step_for_tests(std::function<void(int step)> hook);

// A locked file `name` of the folder `dir_fd` holding `content`: made under
// a temporary name (`name` + ".tmp"), locked, written and synced, and only
// then given its name (never over an entry), so a file under that name is
// whole and locked while its maker lives (where the file system gives no
// lock, it is made unlocked). The open descriptor, or -errno (-EEXIST when
// either name is taken).
int create_locked(int dir_fd, const std::string &name, const std::string &content);

}  // namespace common::file_lock
