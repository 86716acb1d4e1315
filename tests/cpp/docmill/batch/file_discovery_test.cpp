/*
 * Checks how path arguments are sorted into folders, files and neither, and how repeated paths are
 * dropped. The entries are real ones in a temporary directory, because the answer depends on what
 * the file system holds and links are judged by their target.
 */
#include "plugins/rag/docmill/processor/batch/file_discovery.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using docmill::batch::ArgumentKind;

namespace {

class Scratch {
  public:
    Scratch() {
        root_ = fs::temp_directory_path() / ("discovery-" + std::to_string(::getpid()) + "-" + std::to_string(next_++));
        fs::create_directories(root_);
    }
    ~Scratch() { fs::remove_all(root_); }
    // Creates missing parent folders too and returns the full path; path() only builds a name and
    // creates nothing.
    std::string file(const std::string &rel) {
        fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
        return p.string();
    }
    std::string path(const std::string &rel) const { return (root_ / rel).string(); }

  private:
    static inline int next_ = 0;
    fs::path root_;
};

}  // namespace

TEST(FileDiscovery, ArgumentsAreFoldersFilesOrNothing) {
    Scratch s;
    const std::string f = s.file("a.txt");
    // path("") ends in a slash, so the folder case covers that form too. This link points to the
    // directory that contains it; the clean-up removes the link without following it.
    fs::create_directory_symlink(s.path(""), s.path("link-to-root"));
    fs::create_symlink(f, s.path("link-to-file.txt"));
    fs::create_symlink(s.path("gone"), s.path("broken.txt"));
    EXPECT_EQ(docmill::batch::classify_argument(s.path("")), ArgumentKind::FOLDER);
    EXPECT_EQ(docmill::batch::classify_argument(s.path("link-to-root")), ArgumentKind::FOLDER);
    EXPECT_EQ(docmill::batch::classify_argument(f), ArgumentKind::FILE);
    EXPECT_EQ(docmill::batch::classify_argument(s.path("link-to-file.txt")), ArgumentKind::FILE);
    EXPECT_EQ(docmill::batch::classify_argument(s.path("broken.txt")), ArgumentKind::OTHER);
    EXPECT_EQ(docmill::batch::classify_argument(s.path("missing.txt")), ArgumentKind::OTHER);
    EXPECT_EQ(docmill::batch::classify_argument(""), ArgumentKind::OTHER);
    // It exists, but as a device: being there is not enough to count as a file.
    EXPECT_EQ(docmill::batch::classify_argument("/dev/null"), ArgumentKind::OTHER);
}

TEST(FileDiscovery, DistinctPathsKeepFirstAppearance) {
    EXPECT_EQ(docmill::batch::distinct_paths({"/a", "/b", "/a", "/c", "/b"}),
              (std::vector<std::string>{"/a", "/b", "/c"}));
    EXPECT_TRUE(docmill::batch::distinct_paths({}).empty());
}
