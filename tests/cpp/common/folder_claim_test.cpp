#include "common/folder_claim.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
namespace fc = common::folder_claim;

// A process ended by a kill at one call of the journal's writes: the calls
// below stand in for libc's in this program and end it there once armed.
namespace {
enum class Cut { none, at_write, halfway_through_write, after_write, at_rename };
Cut g_cut = Cut::none;
int g_cut_call = 0;  // which call of its kind ends the process (1 = the first after arming)
int g_calls = 0;
}  // namespace

extern "C" ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset) {
    static auto real = reinterpret_cast<ssize_t (*)(int, const void *, size_t, off_t)>(::dlsym(RTLD_NEXT, "pwrite"));
    if (g_cut == Cut::at_write && ++g_calls == g_cut_call) ::_exit(0);
    if (g_cut == Cut::halfway_through_write && ++g_calls == g_cut_call) {
        real(fd, buf, count / 2, offset);
        ::_exit(0);
    }
    const ssize_t n = real(fd, buf, count, offset);
    if (g_cut == Cut::after_write && ++g_calls == g_cut_call) ::_exit(0);
    return n;
}

extern "C" int rename(const char *from, const char *to) {
    static auto real = reinterpret_cast<int (*)(const char *, const char *)>(::dlsym(RTLD_NEXT, "rename"));
    if (g_cut == Cut::at_rename && ++g_calls == g_cut_call) ::_exit(0);
    return real(from, to);
}

// The files synced, by inode.
std::set<ino_t> g_synced;

extern "C" int fsync(int fd) {
    static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    struct stat st {};
    if (::fstat(fd, &st) == 0) g_synced.insert(st.st_ino);
    return real(fd);
}

namespace {

class Folder {
  public:
    Folder() {
        root_ = fs::temp_directory_path() / ("folder-claim-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    ~Folder() {
        fc::refuse_for_tests({});
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    std::string path(const std::string &name) const { return (root_ / name).string(); }
    const std::string folder() const { return root_.string(); }
    void write(const std::string &path, const std::string &bytes) const { std::ofstream(path) << bytes; }
    std::string read(const std::string &name) const {
        std::stringstream s;
        s << std::ifstream(path(name)).rdbuf();
        return s.str();
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(root_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

  private:
    fs::path root_;
};

std::function<std::string(int)> numbered(const Folder &f, const std::string &stem, const std::string &ext) {
    return [&f, stem, ext](int n) { return f.path(n == 1 ? stem + ext : stem + "_" + std::to_string(n) + ext); };
}

// Runs `body` in a child process (which may end itself with _exit, as a
// killed writer ends: no destructor, no clean-up). Answers its exit status.
int in_child_ended_abruptly(const std::function<int()> &body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Every way of giving a name, as the file system allows them: a taken name is
// never replaced, the next free one is taken, and the temporary goes.
TEST(FolderClaim, PlacesOnlyWhereTheNameIsFree) {
    for (fc::Refused refused :
         {fc::Refused{}, fc::Refused{true, false}, fc::Refused{true, true}, fc::Refused{true, true, true}}) {
        Folder f;
        fc::refuse_for_tests(refused);
        f.write(f.path("r.pdf"), "other report");
        {
            fc::Claim claim(f.folder());
            std::string temp = claim.temporary(".pdf");
            f.write(temp, "mine");
            EXPECT_EQ(claim.place(temp, numbered(f, "r", ".pdf"), "document"), f.path("r_2.pdf"));
        }
        EXPECT_EQ(f.read("r.pdf"), "other report");
        EXPECT_EQ(f.read("r_2.pdf"), "mine");
        EXPECT_EQ(f.names(), (std::vector<std::string>{"r.pdf", "r_2.pdf"}))
            << refused.links << refused.no_replace_flag;
    }
}

TEST(FolderClaim, ReplacesWhenAsked) {
    Folder f;
    f.write(f.path("chart.png"), "old");
    {
        fc::Claim claim(f.folder());
        std::string temp = claim.temporary(".png");
        f.write(temp, "new");
        claim.place(
            temp, [&](int) { return f.path("chart.png"); }, "figure", true);
    }
    EXPECT_EQ(f.read("chart.png"), "new");
    EXPECT_EQ(f.names(), std::vector<std::string>{"chart.png"});
}

// A writer that ended without cleaning up is judged by its lock: the next
// claim in the folder removes its temporaries when it left no note; a note
// and the names it gave are handed to a sweep, which then removes the claim.
TEST(FolderClaim, WhatAGoneWriterLeftIsFoundByItsLock) {
    Folder f;
    in_child_ended_abruptly([&]() -> int {
        fc::Claim claim(f.folder());
        f.write(claim.temporary(".pdf"), "half");
        ::_exit(0);
    });
    ASSERT_EQ(f.names().size(), 2u);  // its lock file and its temporary
    { fc::Claim next(f.folder()); }
    EXPECT_TRUE(f.names().empty());

    in_child_ended_abruptly([&]() -> int {
        fc::Claim claim(f.folder());
        claim.set_note(common::Value{{"job", 1}});
        std::string temp = claim.temporary(".pdf");
        f.write(temp, "whole");
        claim.place(temp, numbered(f, "doc", ".pdf"), "document");
        f.write(claim.temporary(".pdf"), "companion half");
        ::_exit(0);
    });
    { fc::Claim other(f.folder()); }  // a writer without a job: leaves the note alone
    EXPECT_EQ(f.names().size(), 3u);
    std::vector<fc::Left> found;
    fc::sweep(f.folder(), [&](const fc::Left &left) {
        found.push_back(left);
        return true;
    });
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].note, (common::Value{{"job", 1}}));
    ASSERT_EQ(found[0].placed.size(), 1u);
    EXPECT_EQ(found[0].placed[0].role, "document");
    EXPECT_EQ(found[0].placed[0].name, "doc.pdf");
    EXPECT_EQ(f.names(), std::vector<std::string>{"doc.pdf"});
}

// A claim whose writer runs is never touched, by another process's sweep.
TEST(FolderClaim, ALiveClaimIsLeftAlone) {
    Folder f;
    fc::Claim mine(f.folder());
    mine.set_note(common::Value{{"job", 2}});
    std::string temp = mine.temporary(".hwpx");
    f.write(temp, "being written");
    int seen = in_child_ended_abruptly([&] {
        int n = 0;
        fc::sweep(f.folder(), [&](const fc::Left &) {
            ++n;
            return true;
        });
        { fc::Claim other(f.folder()); }
        return n;
    });
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(f.read(fs::path(temp).filename().string()), "being written");
}

// A writer killed while its journal is written, at the write that follows a
// name's giving: the next sweep still reads its note and the name it gave,
// so the document under that name is recorded. Each cut is at a write the
// journal really makes (the child ends there, or says it was never cut):
// before any of the line is written (the line naming what was being given
// tells it), halfway through the line (the whole line before it holds), and
// halfway through it where the name was a reservation the file was renamed
// over (the sweep leaves the document standing there).
TEST(FolderClaim, AJournalCutByAKillStillTellsTheNameGiven) {
    struct Case {
        const char *what;
        Cut cut;
        int call;  // the journal's writes in place(): what is being given, [the reservation,] what was given
        fc::Refused refused;
    };
    // One case per call, so a failed look ends its own case only.
    auto run = [](const Case &c) {
        Folder f;
        const int status = in_child_ended_abruptly([&]() -> int {
            fc::refuse_for_tests(c.refused);
            fc::Claim claim(f.folder());
            claim.set_note(common::Value{{"job", 3}, {"output_dir", f.folder()}});
            std::string temp = claim.temporary(".pdf");
            f.write(temp, "whole document");
            g_cut = c.cut;
            g_cut_call = c.call;
            g_calls = 0;
            claim.place(temp, numbered(f, "doc", ".pdf"), "document");
            ::_exit(1);
        });
        ASSERT_EQ(status, 0) << c.what << ": the writer was not cut where the case says";
        EXPECT_EQ(f.read("doc.pdf"), "whole document") << c.what;
        { fc::Claim other(f.folder()); }  // a writer without a job takes only claims without a note
        std::vector<fc::Left> found;
        fc::sweep(f.folder(), [&](const fc::Left &left) {
            found.push_back(left);
            return true;
        });
        ASSERT_EQ(found.size(), 1u) << c.what;
        EXPECT_EQ(found[0].note, (common::Value{{"job", 3}, {"output_dir", f.folder()}})) << c.what;
        ASSERT_EQ(found[0].placed.size(), 1u) << c.what;
        EXPECT_EQ(found[0].placed[0].name, "doc.pdf") << c.what;
        EXPECT_EQ(f.names(), std::vector<std::string>{"doc.pdf"}) << c.what;
    };
    for (const Case &c :
         {Case{"killed at the write after the name was given", Cut::at_write, 2, {}},
          Case{"killed halfway through the write after the name was given", Cut::halfway_through_write, 2, {}},
          Case{"no links nor rename flags: killed halfway through the write after the reserved name was given",
               Cut::halfway_through_write,
               3,
               {true, true}}})
        run(c);
}

// A placed file is synced before it takes its name, under every way of
// giving names, so a power cut never leaves a final name on an empty file.
TEST(FolderClaim, APlacedFileIsSyncedBeforeItIsNamed) {
    for (fc::Refused refused :
         {fc::Refused{}, fc::Refused{true, false}, fc::Refused{true, true}, fc::Refused{true, true, true}}) {
        Folder f;
        fc::refuse_for_tests(refused);
        fc::Claim claim(f.folder());
        std::string temp = claim.temporary(".pdf");
        f.write(temp, "whole");
        g_synced.clear();
        claim.place(temp, numbered(f, "r", ".pdf"), "document");
        struct stat st {};
        ASSERT_EQ(::stat(f.path("r.pdf").c_str(), &st), 0);
        EXPECT_TRUE(g_synced.count(st.st_ino)) << refused.links << refused.no_replace_flag;
    }
}

// Without hard links or rename flags a name is reserved before the file is
// renamed over it: a writer killed in between leaves no empty document under
// a final name, and a sweep of a gone writer never removes a file of
// another's that its journal happens to name.
TEST(FolderClaim, AReservationIsNeverLeftAsADocumentNorTakenFromAnother) {
    struct Case {
        const char *what;
        Cut cut;
        int call;
        bool other_empty_file;  // after the kill, another writer's empty file under the name
    };
    for (const Case &c :
         {Case{"killed between the reservation and the rename", Cut::at_rename, 1, false},
          Case{"killed once the reservation was journalled", Cut::after_write, 2, true},
          Case{"no symbolic links: killed once the reservation was journalled", Cut::after_write, 2, true}}) {
        Folder f;
        const bool no_symlinks = std::string_view(c.what).starts_with("no symbolic links");
        in_child_ended_abruptly([&]() -> int {
            fc::refuse_for_tests({true, true, no_symlinks});
            fc::Claim claim(f.folder());
            claim.set_note(common::Value{{"job", 4}});
            std::string temp = claim.temporary(".pdf");
            f.write(temp, "whole document");
            g_cut = c.cut;
            g_cut_call = c.call;
            g_calls = 0;
            claim.place(temp, numbered(f, "doc", ".pdf"), "document");
            ::_exit(1);
        });
        struct stat st {};
        const bool named = ::lstat(f.path("doc.pdf").c_str(), &st) == 0;
        EXPECT_FALSE(named && S_ISREG(st.st_mode) && st.st_size == 0) << c.what;
        if (c.other_empty_file) {
            ASSERT_FALSE(named) << c.what;
            f.write(f.path("doc.pdf"), "");
        }
        std::vector<fc::Left> found;
        fc::sweep(f.folder(), [&](const fc::Left &left) {
            found.push_back(left);
            return true;
        });
        ASSERT_EQ(found.size(), 1u) << c.what;
        EXPECT_TRUE(found[0].placed.empty()) << c.what;
        EXPECT_EQ(f.names(), c.other_empty_file ? std::vector<std::string>{"doc.pdf"} : std::vector<std::string>{})
            << c.what;
    }
}

// A lock file is made under a temporary name and only then named: one left
// by a writer killed in between goes with the next claim in the folder,
// unless its lock is held.
TEST(FolderClaim, AnUnnamedLockFileOfAGoneWriterGoes) {
    Folder f;
    f.write(f.path(".~claim-0123456789abcdef.tmp"), "");
    { fc::Claim next(f.folder()); }
    EXPECT_TRUE(f.names().empty());
}
