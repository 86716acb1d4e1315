#include "plugins/rag/docmill/batch/file_discovery.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using docmill::batch::ArgumentKind;

namespace {

const std::vector<std::string> EXTS = {".txt", ".md", ".markdown", ".pdf", ".py", ".c", ".h"};

class Scratch {
  public:
    Scratch() {
        root_ = fs::temp_directory_path() / ("discovery-" + std::to_string(::getpid()) + "-" + std::to_string(next_++));
        fs::create_directories(root_);
    }
    ~Scratch() { fs::remove_all(root_); }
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

TEST(FileDiscovery, NameEndingsAreTestedLowerCased) {
    struct Case {
        const char *name;
        bool taken;
    } cases[] = {
        {"REPORT.PDF", true},   {"notes.Md", true},  {".md", true}, {"a.markdown", true}, {"report.pdf.bak", false},
        {"picture.png", false}, {"md", false},       {"", false},   {"x.C", true},        {"archive.tar.h", true},
        {"plain", false},       {"file.mdx", false},
    };
    for (const auto &c : cases) EXPECT_EQ(docmill::batch::has_supported_ending(c.name, EXTS), c.taken) << c.name;
}

TEST(FileDiscovery, ArgumentsAreFoldersFilesOrNothing) {
    Scratch s;
    const std::string f = s.file("a.txt");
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
    EXPECT_EQ(docmill::batch::classify_argument("/dev/null"), ArgumentKind::OTHER);
}

TEST(FileDiscovery, WalkEntersHiddenFoldersButNotLinkedOnes) {
    Scratch s;
    Scratch outside;
    s.file("top.txt");
    s.file("skip.png");
    s.file(".extracts/hidden.md");
    s.file("a/b/c/deep.py");
    s.file("a/REPORT.PDF");
    const std::string away = outside.file("away.txt");
    fs::create_directory_symlink(outside.path(""), s.path("linked-folder"));
    fs::create_symlink(away, s.path("link-to-file.txt"));
    fs::create_symlink(outside.path("gone"), s.path("dangling.md"));  // not a folder: taken as a file

    std::vector<std::string> out;
    docmill::batch::walk_folder(s.path("") + "/./", EXTS, out);
    std::vector<std::string> expected = {s.path("top.txt"),      s.path(".extracts/hidden.md"), s.path("a/b/c/deep.py"),
                                         s.path("a/REPORT.PDF"), s.path("link-to-file.txt"),    s.path("dangling.md")};
    std::vector<std::string> got = out;
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    // Files of a folder come before those of its subfolders.
    auto at = [&](const std::string &p) { return std::find(out.begin(), out.end(), p) - out.begin(); };
    EXPECT_LT(at(s.path("top.txt")), at(s.path("a/b/c/deep.py")));
    EXPECT_LT(at(s.path("a/REPORT.PDF")), at(s.path("a/b/c/deep.py")));
}

TEST(FileDiscovery, MissingFolderAddsNothing) {
    std::vector<std::string> out{"kept"};
    docmill::batch::walk_folder("/nonexistent/folder/for/discovery", EXTS, out);
    EXPECT_EQ(out, std::vector<std::string>{"kept"});
}

TEST(FileDiscovery, DistinctPathsKeepFirstAppearance) {
    EXPECT_EQ(docmill::batch::distinct_paths({"/a", "/b", "/a", "/c", "/b"}),
              (std::vector<std::string>{"/a", "/b", "/c"}));
    EXPECT_TRUE(docmill::batch::distinct_paths({}).empty());
}
