/*
 * Checks finding files by their ending, walking folders, testing containment, resolving paths, and
 * changing or copying files through an open folder handle. Each test builds real files in a
 * TreeScratch, often with a second one as the outside place that links point to. The recurring
 * rule is that links to folders are not entered and that what lies behind them survives removal
 * and copying. Results are checked on disk as well as by return value or exception.
 */
#include "common/file_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/errors.hpp"

namespace fs = std::filesystem;
namespace ft = common::file_tree;

namespace {

// The endings are lower case and include the dot; names are lowered before they are compared with
// them.
const std::vector<std::string> TREE_EXTS = {".txt", ".md", ".markdown", ".pdf", ".py", ".c", ".h", ".kt"};

// A temporary folder that is removed with its object. The process id and a counter make up its
// name, so two scratches in one test, or two test processes running together, do not share a
// folder.
class TreeScratch {
  public:
    TreeScratch() {
        root_ = fs::temp_directory_path() / ("file-tree-" + std::to_string(::getpid()) + "-" + std::to_string(next_++));
        fs::create_directories(root_);
    }
    ~TreeScratch() {
        // The error_code form reports failure without throwing, which matters in a destructor.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // Creates missing parent folders, writes the content over any earlier file, and returns the
    // full path.
    std::string file(const std::string &rel, const std::string &content = "x") {
        fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << content;
        return p.string();
    }
    // An empty name gives the root without a trailing slash, which joining with an empty path
    // would add. The walk tests compare against this exact form.
    std::string path(const std::string &rel) const { return rel.empty() ? root_.string() : (root_ / rel).string(); }

  private:
    static inline int next_ = 0;
    fs::path root_;
};

std::string read_all(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(FileTree, NameEndingsAreTestedLowerCased) {
    // Only the end of the name counts, dot included: "report.pdf.bak" and "md" are refused, while
    // ".md" is taken although nothing precedes the dot.
    struct Case {
        const char *name;
        bool taken;
    } cases[] = {
        {"REPORT.PDF", true},
        {"notes.Md", true},
        {".md", true},
        {"a.markdown", true},
        {"report.pdf.bak", false},
        {"picture.png", false},
        {"md", false},
        {"", false},
        {"x.C", true},
        {"archive.tar.h", true},
        {"plain", false},
        {"file.mdx", false},
        // KELVIN SIGN lower-cases to "k", as str.lower() maps it.
        {"main.\xE2\x84\xAAT", true},
        // A name that is not UTF-8 still has its ASCII letters lowered.
        {"\xff\xfe.TXT", true},
    };
    for (const auto &c : cases) EXPECT_EQ(ft::has_supported_ending(c.name, TREE_EXTS), c.taken) << c.name;
}

TEST(FileTree, WalkEntersHiddenFoldersButNotLinkedOnes) {
    TreeScratch s;
    // A separate tree for the links to point to, so a walk that followed one would report paths
    // from outside.
    TreeScratch outside;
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
    // The start path carries a redundant "/./" while the expected paths do not, so the walk has to
    // normalise it.
    ft::walk_folder(s.path("") + "/./", TREE_EXTS, out);
    std::vector<std::string> expected = {s.path("top.txt"),      s.path(".extracts/hidden.md"), s.path("a/b/c/deep.py"),
                                         s.path("a/REPORT.PDF"), s.path("link-to-file.txt"),    s.path("dangling.md")};
    // Sorting is done on a copy because siblings come in no fixed order; out keeps the order of
    // the walk for the checks below.
    std::vector<std::string> got = out;
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    // Files of a folder come before those of its subfolders.
    auto at = [&](const std::string &p) { return std::find(out.begin(), out.end(), p) - out.begin(); };
    EXPECT_LT(at(s.path("top.txt")), at(s.path("a/b/c/deep.py")));
    EXPECT_LT(at(s.path("a/REPORT.PDF")), at(s.path("a/b/c/deep.py")));
}

TEST(FileTree, WalkReportsFolderLinksAndFileLinksAndLetsTheVisitorPrune) {
    TreeScratch s;
    TreeScratch outside;
    s.file("keep/in.txt");
    s.file("pruned/out.txt");
    outside.file("o.txt");
    fs::create_directory_symlink(outside.path(""), s.path("to-outside"));
    fs::create_symlink(outside.path("o.txt"), s.path("file-link.txt"));

    std::vector<std::string> visited, folder_links, file_links, files;
    // The visitor gets a mutable record of each folder. Erasing a name from its list of subfolders
    // keeps the walk from entering it, so "pruned" is missing from visited and its out.txt from
    // files.
    ft::walk(s.path(""), [&](ft::WalkedFolder &f) {
        visited.push_back(f.path);
        for (const auto &l : f.folder_links) folder_links.push_back(l);
        // Links to files arrive in the same list as plain files and are told apart only by the
        // link flag.
        for (const auto &e : f.files) (e.link ? file_links : files).push_back(e.name);
        std::erase(f.folders, "pruned");
    });
    std::sort(visited.begin(), visited.end());
    EXPECT_EQ(visited, (std::vector<std::string>{s.path(""), s.path("keep")}));
    EXPECT_EQ(folder_links, std::vector<std::string>{"to-outside"});
    EXPECT_EQ(file_links, std::vector<std::string>{"file-link.txt"});
    EXPECT_EQ(files, std::vector<std::string>{"in.txt"});
}

TEST(FileTree, MissingFolderAddsNothing) {
    // Starts with an entry to show that results are appended, and that a missing folder neither
    // clears the list nor throws.
    std::vector<std::string> out{"kept"};
    ft::walk_folder("/nonexistent/folder/for/discovery", TREE_EXTS, out);
    EXPECT_EQ(out, std::vector<std::string>{"kept"});
}

TEST(FileTree, ContainmentIsByWholeComponents) {
    struct Case {
        const char *path, *folder;
        bool within, below;
    } cases[] = {
        {"/srv/docs", "/srv/docs", true, false},
        {"/srv/docs/a", "/srv/docs", true, true},
        {"/srv/docs2", "/srv/docs", false, false},
        {"/srv", "/srv/docs", false, false},
        {"/x", "/", true, true},
        {"/", "/", true, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ft::within(c.path, c.folder), c.within) << c.path << " " << c.folder;
        EXPECT_EQ(ft::strictly_below(c.path, c.folder), c.below) << c.path << " " << c.folder;
    }
}

TEST(FileTree, RealpathResolvesTheExistingPartAndKeepsTheRest) {
    TreeScratch s;
    TreeScratch outside;
    fs::create_directory_symlink(outside.path(""), s.path("link"));
    // The temporary directory may itself be reached through a link, so the expected path is
    // resolved too.
    const std::string real_outside = fs::canonical(outside.path("")).string();
    EXPECT_EQ(ft::realpath(s.path("link") + "/missing/x.pdf"), real_outside + "/missing/x.pdf");
    // Nothing of this path exists, so ".." can only be worked out from the text: "a/.." cancels
    // out.
    EXPECT_EQ(ft::realpath("/nonexistent-top/a/../b.pdf"), "/nonexistent-top/b.pdf");
}

TEST(FileTree, StepsDownNeverThroughALink) {
    TreeScratch s;
    TreeScratch outside;
    outside.file("secret/keep.txt");
    fs::create_directories(s.path("real/inner"));
    // Stands among real folders but leads to the outside tree; descending, making a child and
    // removing a tree must each stop at it.
    fs::create_directory_symlink(outside.path("secret"), s.path("real/planted"));
    ft::OpenFolder root = ft::OpenFolder::open(s.path(""));
    EXPECT_NO_THROW(root.descend({"real", "inner"}));
    EXPECT_THROW(root.descend({"real", "planted"}), common::OSError);
    // child_made accepts the existing real folder, so the exception has to come from the link
    // below it.
    EXPECT_THROW(root.child_made("real").child_made("planted"), common::OSError);
    EXPECT_THROW(root.child("real").remove_tree("planted"), common::OSError);
    EXPECT_TRUE(fs::exists(outside.path("secret/keep.txt")));
    // Inside a removed tree, links go as links and what they point at stays.
    fs::create_directories(s.path("gone/sub"));
    s.file("gone/sub/a.png");
    fs::create_directory_symlink(outside.path("secret"), s.path("gone/sub/out"));
    fs::create_symlink(outside.path("secret/keep.txt"), s.path("gone/f"));
    // The tree holds one link to a folder and one to a file, both leading to the same outside
    // file, which must still exist afterwards.
    root.remove_tree("gone");
    EXPECT_FALSE(fs::exists(s.path("gone")));
    EXPECT_TRUE(fs::exists(outside.path("secret/keep.txt")));
    // Names that are not one component are refused.
    EXPECT_THROW(root.child(".."), common::OSError);
    EXPECT_THROW(root.remove_entry("real/inner"), common::OSError);
    // False means the folder was already there, which is not an error; true means this call made
    // it.
    EXPECT_FALSE(root.make_child("real"));
    EXPECT_TRUE(root.make_child("fresh"));
}

TEST(FileTree, CopyKeepsContentModeTimesAndAttributes) {
    TreeScratch s;
    // The length of 10 keeps the NUL and the five bytes after it, which a copy treating the
    // content as a C string would lose.
    const std::string src = s.file("src/report.pdf", std::string("body\0bytes", 10));
    ::chmod(src.c_str(), 0640);
    // Access time first, then modification time. The nanoseconds are not zero, so a copy that kept
    // only whole seconds would fail.
    const struct timespec times[2] = {{1600000000, 123456789}, {1500000000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
    // Some file systems refuse user attributes. The result is remembered, and the attribute is
    // checked only where it could be set.
    const bool xattrs = ::setxattr(src.c_str(), "user.origin", "scanner", 7, 0) == 0;
    fs::create_directories(s.path("dest"));
    ft::OpenFolder dest = ft::OpenFolder::open(s.path("dest"));

    // The callback is given the number of the attempt and answers with the name to try; the name
    // actually used is returned.
    const std::string used = ft::copy_file_into(
        src, true, dest, [](int n) -> std::optional<std::string> { return n == 0 ? "copy.pdf" : ""; });
    EXPECT_EQ(used, "copy.pdf");
    const std::string out = s.path("dest/copy.pdf");
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);  // before reading, which may touch the access time
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
    EXPECT_EQ(read_all(out), std::string("body\0bytes", 10));
    if (xattrs) {
        // Zero-filled because the 7 stored bytes carry no terminator, which the string comparison
        // needs.
        char value[32] = {};
        EXPECT_EQ(::getxattr(out.c_str(), "user.origin", value, sizeof value), 7);
        EXPECT_STREQ(value, "scanner");
    }
}

TEST(FileTree, CopyNeverReplacesAnEntryAndTakesTheNextFreeName) {
    TreeScratch s;
    const std::string src = s.file("src/a.txt", "new");
    s.file("dest/a.txt", "old");
    TreeScratch outside;
    fs::create_symlink(outside.path("target.txt"), s.path("dest/a_1.txt"));  // a dangling link counts as taken
    ft::OpenFolder dest = ft::OpenFolder::open(s.path("dest"));
    // Attempt 0 gives "a.txt", 1 gives "a_1.txt" and 2 gives "a_2.txt", the first free name. An
    // empty optional ends the search.
    auto names = [](int n) -> std::optional<std::string> {
        if (n > 5) return std::nullopt;
        return n == 0 ? std::string("a.txt") : "a_" + std::to_string(n) + ".txt";
    };
    EXPECT_EQ(ft::copy_file_into(src, true, dest, names), "a_2.txt");
    EXPECT_EQ(read_all(s.path("dest/a.txt")), "old");
    // Still absent, so nothing was written through the dangling link.
    EXPECT_FALSE(fs::exists(outside.path("target.txt")));
    EXPECT_EQ(read_all(s.path("dest/a_2.txt")), "new");
    // Every name taken: an error, and nothing new in the folder.
    auto only_first = [](int n) -> std::optional<std::string> {
        return n == 0 ? std::optional<std::string>("a.txt") : std::nullopt;
    };
    EXPECT_THROW(ft::copy_file_into(src, true, dest, only_first), common::OSError);
    size_t entries = 0;
    for (auto &e : fs::directory_iterator(s.path("dest"))) entries += e.path().filename() != "" ? 1 : 0;
    // a.txt, the link a_1.txt and a_2.txt: the failed copy left no partial or temporary file.
    EXPECT_EQ(entries, 3u);
}

TEST(FileTree, CopyWithoutFollowingRefusesALinkedSource) {
    TreeScratch s;
    const std::string real = s.file("secret.txt", "s");
    fs::create_symlink(real, s.path("link.txt"));
    fs::create_directories(s.path("dest"));
    ft::OpenFolder dest = ft::OpenFolder::open(s.path("dest"));
    auto name = [](int n) -> std::optional<std::string> {
        return n == 0 ? std::optional<std::string>("x.txt") : std::nullopt;
    };
    // The second argument says whether a linked source may be followed; the same call with true
    // succeeds below, under the name this refusal left free.
    EXPECT_THROW(ft::copy_file_into(s.path("link.txt"), false, dest, name), common::OSError);
    EXPECT_FALSE(fs::exists(s.path("dest/x.txt")));
    EXPECT_EQ(ft::copy_file_into(s.path("link.txt"), true, dest, name), "x.txt");
    // A named pipe is not read (it would wait for a writer).
    ASSERT_EQ(::mkfifo(s.path("pipe.txt").c_str(), 0600), 0);
    // Uses a name of its own because x.txt is taken by now; otherwise the error could come from
    // running out of names instead of from the pipe.
    auto other = [](int n) -> std::optional<std::string> {
        return n == 0 ? std::optional<std::string>("p.txt") : std::nullopt;
    };
    EXPECT_THROW(ft::copy_file_into(s.path("pipe.txt"), false, dest, other), common::OSError);
    EXPECT_FALSE(fs::exists(s.path("dest/p.txt")));
}
