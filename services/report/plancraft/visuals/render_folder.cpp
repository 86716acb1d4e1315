/*
 * Gives each renderer run a temporary folder of its own and clears away those that ended processes
 * left behind. The folder's name carries the process id and a lock file in it shows that it is in
 * use; the sweep judges other folders by the same two signs. The constructor sweeps, makes the
 * folder and then locks it, and the destructor removes the folder before letting the lock go.
 */
#include "services/report/plancraft/visuals/render_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/file_lock.hpp"
#include "common/owned_folder.hpp"
#include "common/paths.hpp"

namespace plancraft::visuals {

namespace {

// Used both to name new folders and to recognise old ones in the sweep, so a changed prefix leaves
// folders of the former name unswept.
constexpr std::string_view PREFIX = "plancraft-draw-";

// The browser binds a socket at <its TMPDIR>/org.chromium.Chromium.XXXXXX/
// SingletonSocket, which must fit a socket address (107 bytes): a render
// folder under a temporary folder of a longer name goes in /tmp instead.
constexpr size_t SOCKET_PATH_MAX = 107;
// sizeof counts the terminating NUL, hence the - 1; the tail is 45 bytes long.
constexpr size_t BROWSER_SOCKET_TAIL = sizeof("/org.chromium.Chromium.XXXXXX/SingletonSocket") - 1;
constexpr size_t FOLDER_NAME_MAX = 32;  // "/" + PREFIX + a process id + "-XXXXXX"

std::string temp_parent() {
    // An empty TMPDIR counts as unset.
    auto tmp = common::env::get("TMPDIR");
    return tmp && !tmp->empty() ? *tmp : "/tmp";
}

std::string render_parent() {
    std::string parent = temp_parent();
    // With 32 and 45 bytes reserved out of 107, a parent of up to 30 bytes is kept and a longer
    // one gives way to /tmp.
    return parent.size() + FOLDER_NAME_MAX + BROWSER_SOCKET_TAIL <= SOCKET_PATH_MAX ? parent : "/tmp";
}

void remove_tree(const std::string &path) {
    // File system errors are dropped, since this also runs in a destructor; what cannot be removed
    // stays.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

}  // namespace

void remove_left_render_folders(const std::string &parent) {
    DIR *dir = ::opendir(parent.c_str());
    if (!dir) return;
    // Folders are collected first and removed after closedir, so the directory does not change
    // while readdir walks it.
    std::vector<std::string> gone;
    while (const dirent *entry = ::readdir(dir)) {
        std::optional<pid_t> owner = common::owned_folder::owner_of(entry->d_name, PREFIX);
        if (!owner) continue;
        const std::string path = common::paths::join(parent, entry->d_name);
        struct stat st {};
        // lstat looks at a link itself, so a link with a matching name is no directory and is
        // skipped, as is another user's folder.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (common::owned_folder::owner_gone(path, *owner, st)) gone.push_back(path);
    }
    ::closedir(dir);
    for (const std::string &path : gone) remove_tree(path);
}

void remove_left_render_folders_everywhere() {
    try {
        const std::string parent = render_parent();
        remove_left_render_folders(parent);
        // When render folders go to /tmp because the temporary folder's name is too long, that
        // folder is swept as well; the test avoids sweeping one folder twice.
        if (parent != temp_parent()) remove_left_render_folders(temp_parent());
    } catch (const std::exception &) {
        // A sweep that cannot run leaves the folders to a later process.
    }
}

RenderFolder::RenderFolder() {
    remove_left_render_folders_everywhere();
    const std::string parent = render_parent();
    // mkdtemp replaces the six X in place, so it needs this writable string, which then holds the
    // real path.
    std::string templ = common::paths::join(parent, std::string(PREFIX) + std::to_string(::getpid()) + "-XXXXXX");
    if (!::mkdtemp(templ.data())) throw common::OSError(common::errno_message(errno, templ));
    path_ = std::move(templ);
    const int dir = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        const int fd = common::file_lock::create_locked(dir, common::owned_folder::LOCK_NAME, "", false);
        ::close(dir);
        // A failed lock is no error: the folder is used all the same, and -1 tells the destructor
        // there is nothing to release.
        lock_fd_ = fd >= 0 ? fd : -1;
    }
}

RenderFolder::~RenderFolder() {
    // The tree goes while the lock is still held; released earlier, the folder could look
    // abandoned to another process's sweep during the removal.
    remove_tree(path_);
    if (lock_fd_ >= 0) common::file_lock::release(lock_fd_);
}

}  // namespace plancraft::visuals
