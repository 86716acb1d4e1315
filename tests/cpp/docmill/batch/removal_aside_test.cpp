/*
 * Tests a removal in two steps: the document is first renamed aside, next to a lock entry, and
 * then either deleted for good or put back. If the process ends in between, a later pass settles
 * the leftover by asking whether the store still holds the document's rows. The tests fork real
 * children, one that ends in the middle and one that stays alive, since the pass must treat these
 * differently. A rename that refuses to overwrite keeps files that appeared in the meantime.
 */
#include "plugins/rag/docmill/library/removal_aside.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
namespace lib = docmill::library;
namespace ft = common::file_tree;

namespace {

struct AsideFolder {
    AsideFolder() {
        root =
            fs::temp_directory_path() / ("removal-aside-" + std::to_string(::getpid()) + "-" + std::to_string(next++));
        fs::create_directories(root);
        std::ofstream(root / "doc.txt") << "the document";
    }
    ~AsideFolder() { fs::remove_all(root); }
    // Sorted, because the order of a directory listing is unspecified and the tests compare whole
    // lists.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(root)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string text(const std::string &name) const {
        std::ifstream in(root / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static inline int next = 0;
    fs::path root;
};

// A removal whose process ends (as a kill ends it) with the document set aside.
void set_aside_by_a_process_that_ends(const AsideFolder &f, const std::optional<std::string> &owner) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        try {
            // Taken inside a try block so that no exception leaves the child's branch; otherwise
            // the child would go on as a second copy of the test program. Exit code 1 tells the
            // parent that the document could not be set aside.
            auto aside = lib::SetAside::take(ft::OpenFolder::open(f.root.string()), "doc.txt", owner);
            ::_exit(0);  // no clean-up of any kind runs
        } catch (...) {
            ::_exit(1);
        }
    }
    int status = 0;
    // A failed assertion leaves only this helper, not the test that called it, so the caller
    // checks the two leftover entries again.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A child holding the document set aside (its removal under way) until `release` is written to.
struct LiveRemoval {
    explicit LiveRemoval(const AsideFolder &f) {
        // `ready` tells the parent that the document is aside, and `release` keeps the child
        // waiting. Each side closes the ends it does not use.
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            auto aside = lib::SetAside::take(ft::OpenFolder::open(f.root.string()), "doc.txt", std::nullopt);
            char c = 1;
            (void)!::write(ready[1], &c, 1);
            (void)!::read(release[0], &c, 1);
            ::_exit(0);
        }
        // Blocks until the child has written its byte, so both entries are in place when the
        // constructor returns.
        char c = 0;
        (void)!::read(ready[0], &c, 1);
        release_fd = release[1];
        ::close(ready[0]);
        ::close(ready[1]);
        ::close(release[0]);
    }
    // Closing the last write end gives the child's read an end of file, which wakes it without a
    // byte being sent. That works only because the child closed its own copy of that end. The wait
    // then collects the ended child.
    ~LiveRemoval() {
        ::close(release_fd);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    pid_t pid = -1;
    int release_fd = -1;
};

}  // namespace

TEST(RemovalAside, AFinishedRemovalLeavesNothingAndAPutBackOneTheFileAsItWas) {
    AsideFolder f;
    {
        auto aside = lib::SetAside::take(ft::OpenFolder::open(f.root.string()), "doc.txt", "kim");
        EXPECT_FALSE(fs::exists(f.root / "doc.txt"));
        aside.put_back();
    }
    // The full listing shows that putting back also removes the lock entry, not only that the
    // document has returned.
    EXPECT_EQ(f.names(), std::vector<std::string>{"doc.txt"});
    EXPECT_EQ(f.text("doc.txt"), "the document");
    lib::SetAside::take(ft::OpenFolder::open(f.root.string()), "doc.txt", "kim").finish();
    EXPECT_TRUE(f.names().empty());
}

// `rows_left` is the answer the callback gives: true for rows still stored, false for none, and no
// value for a lookup that failed. Without an answer nothing is touched, so a later pass can try
// again.
TEST(RemovalAside, ALeftoverOfAnEndedRemovalIsSettledByWhatTheStoreHolds) {
    struct Case {
        const char *what;
        std::optional<bool> rows_left;
        bool name_taken;
        std::vector<std::string> after;  // "*" stands for the leftover's two entries
    };
    const Case cases[] = {
        {"rows there: put back", true, false, {"doc.txt"}},
        {"rows gone: removal finished", false, false, {}},
        {"lookup failed: left as it is", std::nullopt, false, {"*"}},
        {"rows there, name taken since: left as it is", true, true, {"*", "doc.txt"}},
    };
    for (const Case &c : cases) {
        AsideFolder f;
        set_aside_by_a_process_that_ends(f, "kim");
        const std::vector<std::string> leftover = f.names();
        ASSERT_EQ(leftover.size(), 2u) << c.what;
        // The two names differ only by the ".lock" ending, and the shorter sorts first, which puts
        // the lock at index 1.
        EXPECT_TRUE(lib::is_set_aside_lock_name(leftover[1])) << c.what;
        // Written after the document was set aside, as an upload under the same name would be.
        // Putting the old one back would destroy it.
        if (c.name_taken) std::ofstream(f.root / "doc.txt") << "a new file";
        std::vector<std::pair<std::string, std::optional<std::string>>> asked;
        const auto settled = lib::settle_interrupted_removals(
            f.root.string(), [&](const std::string &path, const std::optional<std::string> &owner) {
                asked.emplace_back(path, owner);
                return c.rows_left;
            });
        ASSERT_EQ(asked.size(), 1u) << c.what;
        // The callback must get the original path and owner, though the process that knew them has
        // ended: they have to come from what it left in the folder.
        EXPECT_EQ(asked[0].first, (f.root / "doc.txt").string()) << c.what;
        EXPECT_EQ(asked[0].second, std::optional<std::string>("kim")) << c.what;
        std::vector<std::string> expected;
        for (const auto &name : c.after) {
            if (std::string(name) == "*")
                expected.insert(expected.end(), leftover.begin(), leftover.end());
            else
                expected.push_back(name);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(f.names(), expected) << c.what;
        if (c.rows_left == true && !c.name_taken) EXPECT_EQ(f.text("doc.txt"), "the document") << c.what;
        if (c.name_taken) EXPECT_EQ(f.text("doc.txt"), "a new file") << c.what;
        // Only a leftover that was put back or deleted is returned. One left alone, after a failed
        // lookup or for a taken name, is not.
        EXPECT_EQ(settled.size(), c.after == std::vector<std::string>{"*"} || c.name_taken ? 0u : 1u) << c.what;
    }
}

TEST(RemovalAside, ARemovalUnderWayIsNotSettledWhateverItsNameSays) {
    AsideFolder f;
    LiveRemoval live(f);
    auto leftover = f.names();
    ASSERT_EQ(leftover.size(), 2u);
    // The names carry another process id, as a process of another container would.
    for (const auto &name : leftover) {
        // Both entries get the same new stem and only the lock keeps its ending, so they still
        // belong together. The number lies above the highest process id Linux gives out, so a
        // check by the id in the name would take the removal for ended.
        const std::string renamed =
            ".docmill-removing-999999999-0" +
            name.substr(name.find(".lock") == std::string::npos ? name.size() : name.find(".lock"));
        fs::rename(f.root / name, f.root / renamed);
    }
    bool asked = false;
    // The answer false would have the document deleted. If the pass wrongly asked, the entry count
    // at the end would show the loss as well.
    auto settled = lib::settle_interrupted_removals(f.root.string(), [&](const std::string &, const auto &) {
        asked = true;
        return std::optional<bool>(false);
    });
    EXPECT_TRUE(settled.empty());
    EXPECT_FALSE(asked);
    EXPECT_EQ(f.names().size(), 2u);
}

// A plain rename would silently replace "other.txt". The exclusive one gives the error number as
// its result, with 0 for success, and takes both names relative to the open directory.
TEST(RemovalAside, ARenameNeverReplacesAnEntry) {
    AsideFolder f;
    std::ofstream(f.root / "other.txt") << "other";
    const int dir = ::open(f.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(lib::rename_exclusive(dir, "doc.txt", "other.txt"), EEXIST);
    EXPECT_EQ(lib::rename_exclusive(dir, "doc.txt", "moved.txt"), 0);
    ::close(dir);
    EXPECT_EQ(f.names(), (std::vector<std::string>{"moved.txt", "other.txt"}));
    EXPECT_EQ(f.text("other.txt"), "other");
}
