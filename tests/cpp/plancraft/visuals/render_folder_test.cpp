// The drawings' folders in a process that draws again and again: each drawing
// first removes the folders that ended processes left since the last one,
// and never one whose drawing still runs, this process's own included.
#include "services/report/plancraft/visuals/render_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/env.hpp"

namespace v = plancraft::visuals;
namespace fs = std::filesystem;

namespace {

// A drawing's folder as a process killed while drawing leaves it: its lock
// file there, no lock held, the process gone.
fs::path left_by_a_killed_drawing(const fs::path &parent) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    const fs::path folder = parent / ("plancraft-draw-" + std::to_string(child) + "-Ab12Cd");
    fs::create_directories(folder);
    std::ofstream(folder / "lock") << "";
    std::ofstream(folder / "profile") << "the browser's profile";
    return folder;
}

// TMPDIR set to a fresh folder of a short name (a long one sends the drawings to /tmp).
class TemporaryFolder {
  public:
    TemporaryFolder() {
        std::string templ = "/tmp/pcd-XXXXXX";
        path_ = ::mkdtemp(templ.data());
        before_ = common::env::get("TMPDIR");
        common::env::set("TMPDIR", path_.string());
    }
    ~TemporaryFolder() {
        if (before_)
            common::env::set("TMPDIR", *before_);
        else
            common::env::unset("TMPDIR");
        fs::remove_all(path_);
    }
    const fs::path &path() const { return path_; }

  private:
    fs::path path_;
    std::optional<std::string> before_;
};

}  // namespace

TEST(RenderFolders, EachDrawingRemovesWhatKilledOnesLeftAndKeepsLiveOnes) {
    TemporaryFolder tmp;
    std::optional<v::RenderFolder> first(std::in_place);
    ASSERT_EQ(fs::path(first->path()).parent_path(), tmp.path());
    for (int round = 0; round < 2; ++round) {
        const fs::path left = left_by_a_killed_drawing(tmp.path());
        v::RenderFolder next;
        EXPECT_FALSE(fs::exists(left)) << "round " << round;
        EXPECT_TRUE(fs::is_directory(first->path())) << "a drawing of this process that still runs";
        EXPECT_TRUE(fs::is_directory(next.path()));
    }
    first.reset();
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}
