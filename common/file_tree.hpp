// Folder trees: the walk (os.walk top-down, links not followed), the test of a
// name's ending, and the operations that write into or remove from a tree
// relative to an open folder, never through a link.
//
// Why descriptors: a path is looked up again at every call, so a link planted
// (or swapped in) on the way between a check and a write would take the write
// elsewhere. Operations below an OpenFolder name one component at a time and
// open every step with O_NOFOLLOW, so they stay inside the tree the caller
// opened. Errors are common::OSError with Python's "[Errno N] text: 'path'".
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::file_tree {

// ---- the walk -------------------------------------------------------------------

struct WalkEntry {
    std::string name;
    bool link = false;  // the entry itself is a symbolic link
};

// One folder as the walk visits it.
struct WalkedFolder {
    // The top as given, then join(parent's path, name) level by level.
    std::string path;
    // Entries that are not folders, in listing order: files, links to files,
    // broken links and every other kind.
    std::vector<WalkEntry> files;
    // Sub-folders the walk enters next, in listing order. The visitor may
    // remove names to keep the walk out of them.
    std::vector<std::string> folders;
    // Links to folders: reported, never entered.
    std::vector<std::string> folder_links;
};

// Visits `top` and every folder below it, top-down: a folder before its
// sub-folders, each sub-folder to its full depth before the next. Hidden
// folders are entered; a folder that cannot be listed (the top included) is
// passed over without a word; a sub-folder replaced by a link between the
// listing and the visit is not entered.
void walk(const std::string &top, const std::function<void(WalkedFolder &)> &visit);

// The name lower-cased as Python's str.lower() does (full Unicode when the name
// is UTF-8, ASCII letters otherwise) ends with one of `endings`, which are lower
// case. A name that is nothing but an ending passes.
bool has_supported_ending(std::string_view name, const std::vector<std::string> &endings);

// Every file of the tree under `folder` whose name passes the ending test,
// as abspath(join(walked folder, name)), appended to `out` in walk order;
// `visit` sees each folder first and may change what it lists.
void walk_folder(const std::string &folder, const std::vector<std::string> &endings, std::vector<std::string> &out,
                 const std::function<void(WalkedFolder &)> &visit = {});

// ---- realpath ---------------------------------------------------------------------

// os.path.realpath: links resolved as far as the path exists, the rest kept
// lexically; the result is absolute and normalised.
std::string realpath(const std::string &path);

// Whether absolute normal `path` is `folder` or lies below it, by whole components.
bool within(std::string_view path, std::string_view folder);
// Within and not the folder itself.
bool strictly_below(std::string_view path, std::string_view folder);

// ---- operations relative to an open folder ----------------------------------------------

class OpenFolder {
  public:
    OpenFolder() = default;
    ~OpenFolder();
    OpenFolder(OpenFolder &&other) noexcept;
    OpenFolder &operator=(OpenFolder &&other) noexcept;
    OpenFolder(const OpenFolder &) = delete;
    OpenFolder &operator=(const OpenFolder &) = delete;

    // Opens the folder at `path`, following links on the way: the caller's
    // anchor, checked by the caller.
    static OpenFolder open(const std::string &path);

    // The path this folder was reached by (for messages).
    const std::string &path() const { return path_; }
    int fd() const { return fd_; }
    struct stat status() const;

    // The sub-folder `name`; a link there (or anything but a folder) is an error.
    OpenFolder child(const std::string &name) const;
    // Creates the sub-folder `name` exclusively; false when an entry of that name
    // exists already (nothing changed).
    bool make_child(const std::string &name, mode_t mode = 0777) const;
    // The sub-folder `name`, created when it does not exist; an existing link is an error.
    OpenFolder child_made(const std::string &name) const;
    // Descends through `parts` (one component each), never through a link.
    OpenFolder descend(const std::vector<std::string> &parts) const;

    // lstat of the entry `name`; nullopt when there is none.
    std::optional<struct stat> entry(const std::string &name) const;
    // The names of this folder's entries, in listing order.
    std::vector<std::string> names() const;
    // Whether the folder has no entries: a look at its first ones, never a
    // listing of the whole folder.
    bool is_empty() const;

    // Removes the entry `name` that is not a folder (a link is removed as a link).
    void remove_entry(const std::string &name) const;
    // Removes the empty sub-folder `name`.
    void remove_empty_folder(const std::string &name) const;
    // Removes the sub-folder `name` with everything in it. Links inside are
    // removed as links; a link at `name` itself is an error and nothing goes.
    void remove_tree(const std::string &name) const;

  private:
    OpenFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    std::string below(const std::string &name) const;
    int fd_ = -1;
    std::string path_;
};

// Copies the regular file at `source` into `dest` as shutil.copy2 does (content,
// permission bits, access and modification times to the nanosecond, extended
// attributes). The copy is written unnamed and given its name only when whole
// (where the file system offers unnamed files; elsewhere it is written under
// its name, taken exclusively, and removed on failure), under the first name of
// `name_for(0)`, `name_for(1)`, ... that is free; an entry already there is
// never replaced. `name_for` returns nullopt to give up
// (the error then is EEXIST for the last name tried). With `follow_source`
// false, a link at `source` is refused instead of read through. Returns the
// name used. Nothing is left behind on failure.
std::string copy_file_into(const std::string &source, bool follow_source, const OpenFolder &dest,
                           const std::function<std::optional<std::string>(int attempt)> &name_for);

}  // namespace common::file_tree
