// Whole-file write locks that tell whether their holder still runs. An
// open-file-description lock stands against every other open of the file,
// the holder's own process included, and no other descriptor closing drops
// it; where a file system refuses those, a classic process lock stands in.
// The kernel (or the NFS server) drops either when the holder ends, however
// it ends.
#pragma once

#include <sys/stat.h>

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
// free name of the folder nobody else makes; empty: a fresh hidden one; EBUSY
// when it holds a file) and removed there once it proves the file first
// found under `from`, held open meanwhile. Only that private name is judged,
// never what `to` holds after the link: a file saved over `to` since stands,
// as a save after a rename would. A file saved over `from` meanwhile keeps
// that name and the move is undone (EBUSY). Where a step fails, every
// file keeps some name and the step's errno is answered. Where it has no
// hard links either, nothing is renamed and the link's error is answered (a
// plain rename could replace an entry made meanwhile). A process killed
// within leaves at most `to` and `aside` as further names of the file, which
// its caller judges.
int rename_exclusive(int dir_fd, const std::string &from, const std::string &to, const std::string &aside = {});

// For tests: rename_exclusive and make_symlink take these steps as refused
// by the file system, as some FUSE and NFS mounts refuse them.
struct Refused {
    bool links = false, no_replace_flag = false, symlinks = false;
};
void refuse_for_tests(Refused refused);
// Makes the symbolic link `path` holding `text` (never over an entry): 0,
// or the errno (EEXIST when `path` is taken).
int make_symlink(const std::string &text, const std::string &path);

// For tests: called with 1, 2, ... just before each file-system call of
// rename_exclusive's fallback that comes after its first look at `from`
// (links, renames, removals and looks alike; empty: none). A non-zero answer
// is taken as that call's errno, as a full disk or a failing device gives it.
void before_fallback_step_for_tests(std::function<int(int step)> hook);

// One protocol for the lock files of this system (a removal's record, a
// folder claim, a converter folder's lock): each is made whole and locked
// under a temporary name (`name` + ".tmp"), and only then given its name,
// never over an entry, so a file under that name is whole and locked while
// its maker lives. Its maker holds it open until it lets go (release()).

// A locked file `name` of the folder `dir_fd` holding `content`, noted as
// held by this process. Where the file system gives no lock it is made
// unlocked when `unlocked_too` (nothing can then judge it a leftover: it
// stays until its maker removes it), else -ENOLCK is answered. The open
// descriptor, or -errno (-EEXIST when either name is taken). Where names
// can be given only by a plain rename (no hard links, no rename flags), a
// file with no content is made under its name at once (a judge meeting it
// before it is locked removes it, and -EEXIST is answered), one with content
// is refused.
int create_locked(int dir_fd, const std::string &name, const std::string &content, bool unlocked_too = true);

// Lets go of a file create_locked made (or one noted by hold_here): closes
// `fd`, which drops its lock, and takes back one note of it.
void release(int fd);

// The lock files this process holds, counted per file: a classic process
// lock (where open-file locks are refused) does not stand against its own
// process, and closing any descriptor of the file would drop it, so this
// process judges the files it holds by these notes and never opens them.
// Counted, so two holders of one file (two threads) never drop each other's.
void hold_here(int fd);
bool held_here(const struct stat &st);
// Whether the entry `name` of `dir_fd` (not followed) is a file held here.
bool held_here_at(int dir_fd, const std::string &name);

// Removes the entry `name` of `dir_fd` (a lock file or its temporary left by
// a maker that ended) when no process holds its lock: taken here first, so
// no other judge acts on it meanwhile. A file held here, one whose lock is
// held or cannot be taken, stays.
void remove_if_unheld(int dir_fd, const std::string &name);

// A new file made from the mkstemp template `path_template` (its last six
// characters "XXXXXX", replaced by the name made): noted as held by this
// process and locked as create_locked's files are, so remove_if_unheld takes
// it for a leftover only once its maker ended. Where the file system gives no
// lock it stays unlocked, and no judge removes it. The open descriptor (let
// go with release()), or -errno.
int create_locked_temporary(std::string &path_template);

// As release(), answering what the close answered: 0, or its errno (a
// network file system may report a failed write-back only there).
int release_and_report(int fd);

}  // namespace common::file_lock
