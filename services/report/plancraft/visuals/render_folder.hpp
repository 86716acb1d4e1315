// A temporary folder of one renderer run, given to the renderer as its
// TMPDIR (the browser behind Mermaid's renderer makes its profile there):
// made in the temporary folder (in /tmp where that one's name is too long
// for the browser's socket), locked by this process for its life
// (common/file_lock), removed with all it holds when the run ends. One that a
// killed process left (its lock free) is removed at the next job's start or
// drawing, in this process or another.
#pragma once

#include <string>

namespace plancraft::visuals {

class RenderFolder {
  public:
    // Removes the render folders ended processes left (see
    // remove_left_render_folders_everywhere), then makes this run's. Throws
    // common::OSError when none can be made.
    RenderFolder();
    ~RenderFolder();
    RenderFolder(const RenderFolder &) = delete;
    RenderFolder &operator=(const RenderFolder &) = delete;

    const std::string &path() const { return path_; }

  private:
    std::string path_;
    int lock_fd_ = -1;  // -1 where the file system gives no lock: judged by the process id
};

// Removes the render folders in `parent` whose process has ended: its lock
// free, or (a folder without a lock file) its process gone and the folder
// older than a minute. Only real folders of this user; links are neither
// followed nor removed.
void remove_left_render_folders(const std::string &parent);

// The same in every folder render folders are made in: at every job's start
// and before every drawing, so a long-lived host removes what a process killed
// after its first job left. Folders this process is drawing in stay (their
// locks are noted as held here, see common/file_lock).
void remove_left_render_folders_everywhere();

}  // namespace plancraft::visuals
