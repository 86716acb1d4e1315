// What a save keeps of a placed file tells it from a later file at its name,
// with the file system's generation and where none is given.
#include "services/report/plancraft/output/placed_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace plancraft::output {
namespace {

namespace fs = std::filesystem;

std::string fresh_folder() {
    std::string folder = (fs::temp_directory_path() / "placed-file-XXXXXX").string();
    EXPECT_NE(::mkdtemp(folder.data()), nullptr);
    return folder;
}

void write(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

struct stat look(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// A file written under a temporary name and renamed to `path`, as a save
// places it, and what is kept of it once it has the name.
std::optional<PlacedFile> place(const std::string &path, const std::string &text) {
    const std::string temp = path + ".tmp";
    write(temp, text);
    PlacingFile placing(temp);
    EXPECT_EQ(::rename(temp.c_str(), path.c_str()), 0);
    return placing.placed();
}

// Waits until a file written now gets other times than `file`'s: where no
// generation is given, a file made within the same tick of the file system's
// clock, on the same inode number and of the same size, is not told apart (a
// later file is made by someone after the placed one was deleted), and a
// write within that tick, of the same size, leaves the file as it was placed.
// An action after it would move the change time, which the file's identity
// must not follow.
void clock_past(const std::string &folder, const PlacedFile &file) {
    const std::string probe = folder + "/.clock";
    for (int n = 0; n < 3000; ++n) {
        write(probe, "");
        const struct stat st = look(probe);
        if (st.st_mtim.tv_sec != file.modify_sec || st.st_mtim.tv_nsec != file.modify_nsec) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fs::remove(probe);
}

// A new file in `folder` on the inode number `inode` (ext4 gives a freed
// number to the next file made in the folder's group), renamed to `path`;
// false when none of many new files took it.
bool made_on_inode(const std::string &folder, ino_t inode, const std::string &path, const std::string &text) {
    for (int n = 0; n < 10000; ++n) {
        const std::string made = folder + "/.new-" + std::to_string(n);
        write(made, text);
        if (look(made).st_ino == inode) {
            EXPECT_EQ(::rename(made.c_str(), path.c_str()), 0);
            for (int k = 0; k < n; ++k) fs::remove(folder + "/.new-" + std::to_string(k));
            return true;
        }
    }
    for (int k = 0; k < 10000; ++k) fs::remove(folder + "/.new-" + std::to_string(k));
    return false;
}

struct Case {
    const char *name;
    // What happens at the name after the file was placed; false where the
    // file system does not let it happen (it gives no freed inode number to
    // a new file).
    std::function<bool(const std::string &folder, const std::string &path, const PlacedFile &file)> then;
    bool still_placed;
};

const Case CASES[] = {
    {"left alone", [](const std::string &, const std::string &, const PlacedFile &) { return true; }, true},
    {"read",
     [](const std::string &, const std::string &path, const PlacedFile &) {
         std::ifstream in(path, std::ios::binary);
         return static_cast<bool>(in.get() != EOF);
     },
     true},
    {"written over in place, same size",
     [](const std::string &folder, const std::string &path, const PlacedFile &file) {
         clock_past(folder, file);
         std::ofstream(path, std::ios::binary | std::ios::in) << "B";
         return true;
     },
     false},
    // What snapshot backups, taggers and restores do to a file without
    // writing it: it is the file placed all the same.
    {"its mode changed",
     [](const std::string &folder, const std::string &path, const PlacedFile &file) {
         clock_past(folder, file);
         return ::chmod(path.c_str(), 0600) == 0;
     },
     true},
    {"its mode set to the one it has",
     [](const std::string &folder, const std::string &path, const PlacedFile &file) {
         clock_past(folder, file);
         return ::chmod(path.c_str(), look(path).st_mode & 07777) == 0;
     },
     true},
    {"a hard link made and dropped",
     [](const std::string &folder, const std::string &path, const PlacedFile &file) {
         clock_past(folder, file);
         return ::link(path.c_str(), (folder + "/.snapshot").c_str()) == 0 &&
                ::unlink((folder + "/.snapshot").c_str()) == 0;
     },
     true},
    {"a hard link kept",
     [](const std::string &folder, const std::string &path, const PlacedFile &file) {
         clock_past(folder, file);
         return ::link(path.c_str(), (folder + "/.snapshot").c_str()) == 0;
     },
     true},
    {"a user attribute set",
     [](const std::string &folder, const std::string &path, const PlacedFile &file) {
         clock_past(folder, file);
         return ::setxattr(path.c_str(), "user.reviewed", "yes", 3, 0) == 0;
     },
     true},
    {"its access time moved",
     [](const std::string &folder, const std::string &path, const PlacedFile &file) {
         clock_past(folder, file);
         const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
         return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
     },
     true},
    {"its times put back",
     [](const std::string &folder, const std::string &path, const PlacedFile &file) {
         const struct stat before = look(path);
         clock_past(folder, file);
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
     },
     true},
    {"renamed away and back",
     [](const std::string &folder, const std::string &path, const PlacedFile &file) {
         clock_past(folder, file);
         const std::string away = folder + "/.away";
         return ::rename(path.c_str(), away.c_str()) == 0 && ::rename(away.c_str(), path.c_str()) == 0;
     },
     true},
    {"written into, grown, its times put back",
     [](const std::string &folder, const std::string &path, const PlacedFile &file) {
         const struct stat before = look(path);
         clock_past(folder, file);
         std::ofstream(path, std::ios::binary | std::ios::app) << "more";
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
     },
     false},
    {"deleted, another file of its size made on its inode number",
     [](const std::string &folder, const std::string &path, const PlacedFile &file) {
         const ino_t inode = look(path).st_ino;
         // A generation tells them apart within the clock's tick too.
         if (!file.generation) clock_past(folder, file);
         fs::remove(path);
         return made_on_inode(folder, inode, path, "%pdf");
     },
     false},
    {"another file renamed over it",
     [](const std::string &folder, const std::string &path, const PlacedFile &) {
         write(folder + "/.other", "%pdf");
         return ::rename((folder + "/.other").c_str(), path.c_str()) == 0;
     },
     false},
};

class PlacedFileTest : public ::testing::TestWithParam<std::tuple<bool, size_t>> {
  protected:
    void TearDown() override {
        refuse_generation_for_tests(false);
        if (!folder_.empty()) fs::remove_all(folder_);
    }
    std::string folder_;
};

TEST_P(PlacedFileTest, TellsThePlacedFileFromALaterOne) {
    const auto [generation_refused, index] = GetParam();
    const Case &c = CASES[index];
    refuse_generation_for_tests(generation_refused);
    folder_ = fresh_folder();
    const std::string path = folder_ + "/r.pdf";
    const std::optional<PlacedFile> file = place(path, "%PDF");
    ASSERT_TRUE(file);
    EXPECT_TRUE(!generation_refused || !file->generation);
    EXPECT_TRUE(placed_at(*file, path));
    if (!c.then(folder_, path, *file)) GTEST_SKIP() << c.name << ": not to be had on the file system of " << folder_;
    EXPECT_EQ(placed_at(*file, path), c.still_placed) << c.name;
}

INSTANTIATE_TEST_SUITE_P(GenerationGivenOrRefused, PlacedFileTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Range(size_t{0}, std::size(CASES))),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param) ? "refused_" : "given_") +
                                    std::to_string(std::get<1>(info.param));
                         });

// What is taken before the file was written into is not what the name leads
// to after, and a file no longer there, or never a regular one, has nothing
// to keep.
TEST(PlacingFile, TakesTheFileAsItIsNow) {
    const std::string folder = fresh_folder();
    const std::string temp = folder + "/.tmp", path = folder + "/r.pdf";
    write(temp, "%PDF");
    PlacingFile placing(temp);
    const std::optional<PlacedFile> before = placing.placed();
    ASSERT_TRUE(before);
    clock_past(folder, *before);
    std::ofstream(temp, std::ios::binary | std::ios::in) << "%";
    ASSERT_EQ(::rename(temp.c_str(), path.c_str()), 0);
    EXPECT_FALSE(placed_at(*before, path));
    const std::optional<PlacedFile> after = placing.placed();
    ASSERT_TRUE(after);
    EXPECT_TRUE(placed_at(*after, path));
    fs::remove(path);
    EXPECT_FALSE(placing.placed());
    EXPECT_FALSE(PlacingFile(folder + "/missing").placed());
    ASSERT_EQ(::symlink(path.c_str(), temp.c_str()), 0);
    EXPECT_FALSE(PlacingFile(temp).placed());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_FALSE(PlacingFile(path).placed());
    fs::remove_all(folder);
}

// Where the file system gives a generation, it is asked of the file placed,
// though its descriptor is a path-only one.
TEST(PlacingFile, AsksTheGenerationWhereTheFileSystemGivesOne) {
    const std::string folder = fresh_folder();
    const std::string temp = folder + "/.tmp";
    write(temp, "%PDF");
    const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    long generation = 0;
    const bool given = ::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0;
    ::close(fd);
    if (given) {
        const std::optional<PlacedFile> file = PlacingFile(temp).placed();
        ASSERT_TRUE(file);
        EXPECT_EQ(file->generation, static_cast<uint64_t>(generation));
    }
    fs::remove_all(folder);
    if (!given) GTEST_SKIP() << "no generation on the file system of " << folder;
}

}  // namespace
}  // namespace plancraft::output
