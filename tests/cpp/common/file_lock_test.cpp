#include "common/file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
namespace fl = common::file_lock;

namespace {

class Dir {
  public:
    Dir() {
        root_ = fs::temp_directory_path() / ("file-lock-" + std::to_string(::getpid()) + "-" + std::to_string(next_++));
        fs::remove_all(root_);
        fs::create_directories(root_);
        fd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~Dir() {
        fl::refuse_for_tests({});
        fl::before_fallback_step_for_tests({});
        ::close(fd_);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    int fd() const { return fd_; }
    fs::path path(const std::string &name) const { return root_ / name; }
    void write(const std::string &name, const std::string &bytes) const { std::ofstream(path(name)) << bytes; }
    std::string read(const std::string &name) const {
        std::stringstream s;
        s << std::ifstream(path(name)).rdbuf();
        return s.str();
    }
    // The names whose file holds `bytes`.
    std::vector<std::string> holding(const std::string &bytes) const {
        std::vector<std::string> out;
        for (const auto &n : names())
            if (read(n) == bytes) out.push_back(n);
        return out;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(root_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

  private:
    static inline int next_ = 0;
    fs::path root_;
    int fd_ = -1;
};

}  // namespace

// Where rename flags are refused, an editor's save renamed over the name
// being moved, just before any step of the move, is what the name holds
// afterwards; the move either took the file it first found or nothing, and
// no other name of either file is left behind.
TEST(RenameExclusive, ASaveLandingAtAnyStepOfTheFallbackIsNeverLostNorLeftHidden) {
    for (bool target_taken : {false, true}) {
        bool hit = true;
        for (int at = 1; hit; ++at) {
            Dir d;
            d.write("doc.txt", "old");
            if (target_taken) d.write("aside", "other");
            d.write("doc.txt.saving", "saved");
            hit = false;
            fl::before_fallback_step_for_tests([&](int step) {
                if (step != at || hit) return 0;
                hit = true;
                fs::rename(d.path("doc.txt.saving"), d.path("doc.txt"));
                return 0;
            });
            fl::refuse_for_tests({false, true});
            const int err = fl::rename_exclusive(d.fd(), "doc.txt", "aside");
            fl::before_fallback_step_for_tests({});
            if (!hit) break;
            const std::string where = "target taken " + std::to_string(target_taken) + ", step " + std::to_string(at);
            EXPECT_EQ(d.read("doc.txt"), "saved") << where;
            if (err == 0) {
                EXPECT_FALSE(target_taken) << where;
                EXPECT_EQ(d.names(), (std::vector<std::string>{"aside", "doc.txt"})) << where;
                EXPECT_EQ(d.read("aside"), "old") << where;
            } else if (target_taken) {
                EXPECT_EQ(d.names(), (std::vector<std::string>{"aside", "doc.txt"})) << where;
                EXPECT_EQ(d.read("aside"), "other") << where;
            } else {
                EXPECT_EQ(d.names(), std::vector<std::string>{"doc.txt"}) << where << " (" << err << ")";
            }
        }
    }
}

// Putting a set-aside file back where rename flags are refused: an editor's
// save renamed over the public name right after any step is what the name
// holds afterwards, and it is never taken for the file this move linked.
TEST(RenameExclusive, APutBackLeavesASaveRenamedInAfterAnyStepStanding) {
    bool hit = true;
    for (int at = 1; hit; ++at) {
        Dir d;
        d.write(".hidden", "old");
        d.write("doc.txt.saving", "saved");
        hit = false;
        fl::before_fallback_step_for_tests([&](int step) {
            if (step == at && !hit) {
                hit = true;
                fs::rename(d.path("doc.txt.saving"), d.path("doc.txt"));
            }
            return 0;
        });
        fl::refuse_for_tests({false, true});
        const int err = fl::rename_exclusive(d.fd(), ".hidden", "doc.txt", ".hidden~");
        fl::before_fallback_step_for_tests({});
        if (!hit) break;
        const std::string where = "save before step " + std::to_string(at);
        EXPECT_EQ(d.read("doc.txt"), "saved") << where;
        if (err == 0) {
            // Moved, then replaced by the save, as a save after a rename replaces the file.
            EXPECT_EQ(d.names(), std::vector<std::string>{"doc.txt"}) << where;
        } else {
            // The name was taken before the link: nothing moved.
            EXPECT_EQ(err, EEXIST) << where;
            EXPECT_EQ(d.names(), (std::vector<std::string>{".hidden", "doc.txt"})) << where;
            EXPECT_EQ(d.read(".hidden"), "old") << where;
        }
    }
}

// A step of the fallback failing (a full disk, a failing device), with or
// without a save renamed over the public name before it, never costs a file
// the same run without the failure keeps: the save stays under some name (its
// own, else the answer is an error), and the old file too unless the save
// replaced it before it moved; an answer of success means the move was made.
TEST(RenameExclusive, AFailingStepOfTheFallbackNeverCostsAFile) {
    struct Way {
        const char *what, *from, *to;
    };
    const Way ways[] = {{"set aside", "doc.txt", ".hidden"}, {"put back", ".hidden", "doc.txt"}};
    struct Run {
        int err;
        bool saved, save_named, old_kept;
        bool reached;
    };
    // One move, with the save renamed over doc.txt before step `save_at` and
    // step `fail_at` failing with `error` (0: none).
    auto run = [](const Way &w, int save_at, int fail_at, int error, const std::string &where) {
        Dir d;
        d.write(w.from, "old");
        d.write("doc.txt.saving", "saved");
        Run r{};
        fl::before_fallback_step_for_tests([&](int step) {
            if (step == save_at) {
                r.saved = true;
                fs::rename(d.path("doc.txt.saving"), d.path("doc.txt"));
            }
            if (step != fail_at) return 0;
            r.reached = true;
            return error;
        });
        fl::refuse_for_tests({false, true});
        r.err = fl::rename_exclusive(d.fd(), w.from, w.to, std::string(w.from) + "~");
        fl::before_fallback_step_for_tests({});
        r.save_named = r.saved && d.read("doc.txt") == "saved";
        r.old_kept = !d.holding("old").empty();
        if (r.saved) EXPECT_FALSE(d.holding("saved").empty()) << where << " (answer " << r.err << ")";
        if (r.saved && !r.save_named) EXPECT_NE(r.err, 0) << where;
        if (r.err == 0 && std::string(w.to) != "doc.txt") EXPECT_EQ(d.read(w.to), "old") << where;
        return r;
    };
    for (const Way &w : ways)
        for (int save_at = 0; save_at < 12; ++save_at) {
            const Run clean = run(w, save_at, 0, 0, std::string(w.what) + ", no failure");
            for (int error : {ENOSPC, EIO}) {
                bool reached = true;
                for (int fail_at = save_at + 1; reached; ++fail_at) {
                    const std::string where = std::string(w.what) + ", save before step " + std::to_string(save_at) +
                                              ", step " + std::to_string(fail_at) + " fails with " +
                                              std::to_string(error);
                    const Run r = run(w, save_at, fail_at, error, where);
                    reached = r.reached;
                    if (clean.old_kept) EXPECT_TRUE(r.old_kept) << where << " (answer " << r.err << ")";
                }
            }
        }
}

// Without a save meanwhile, every fallback moves the file and never replaces
// an entry; with neither rename flags nor links nothing moves.
TEST(RenameExclusive, EveryFallbackMovesWithoutReplacing) {
    struct Case {
        fl::Refused refused;
        bool moves;
    };
    for (const Case &c : {Case{{}, true}, Case{{false, true}, true}, Case{{true, true}, false}}) {
        Dir d;
        d.write("doc.txt", "old");
        d.write("taken", "other");
        fl::refuse_for_tests(c.refused);
        const int over_taken = fl::rename_exclusive(d.fd(), "doc.txt", "taken");
        EXPECT_TRUE(c.moves ? over_taken == EEXIST : over_taken != 0) << over_taken;
        EXPECT_EQ(fl::rename_exclusive(d.fd(), "doc.txt", "moved") == 0, c.moves);
        EXPECT_EQ(d.read("taken"), "other");
        EXPECT_EQ(d.names(), c.moves ? (std::vector<std::string>{"moved", "taken"})
                                     : (std::vector<std::string>{"doc.txt", "taken"}));
    }
}

// The lock files this process holds are noted per file, counted: two
// holders of one file (two threads) never drop each other's note, and a
// file held here is never removed as a leftover, under either of its names.
TEST(LockFile, TheFilesThisProcessHoldsAreCountedAndNeverTakenForLeftovers) {
    Dir d;
    const int fd = fl::create_locked(d.fd(), "record", "body");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fl::held_here_at(d.fd(), "record"));
    const int second = ::openat(d.fd(), "record", O_RDONLY | O_CLOEXEC);
    fl::hold_here(second);
    fl::release(second);
    EXPECT_TRUE(fl::held_here_at(d.fd(), "record"));
    fl::remove_if_unheld(d.fd(), "record");
    EXPECT_EQ(d.names(), std::vector<std::string>{"record"});
    EXPECT_EQ(d.read("record"), "body");
    fl::release(fd);
    EXPECT_FALSE(fl::held_here_at(d.fd(), "record"));
    // Its maker gone: a leftover now, and removed.
    fl::remove_if_unheld(d.fd(), "record");
    EXPECT_TRUE(d.names().empty());
}
