#include "plugins/rag/docmill/store/removal_aside.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/file_lock.hpp"
#include "tests/cpp/docmill/log_capture.hpp"

namespace fs = std::filesystem;
namespace st = docmill::store;
namespace ft = common::file_tree;

namespace {

// A library with kim's folder holding doc.txt, reached at `root` (a link to
// the library's real folder, as a home behind a link gives it).
struct AsideFolder {
    AsideFolder() {
        base =
            fs::temp_directory_path() / ("removal-aside-" + std::to_string(::getpid()) + "-" + std::to_string(next++));
        fs::create_directories(base / "real" / "kim");
        fs::create_symlink(base / "real", base / "link");
        library = st::library_root((base / "link").string());
        folder = base / "link" / "kim";
        std::ofstream(folder / "doc.txt") << "the document";
    }
    ~AsideFolder() { fs::remove_all(base); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string text(const std::string &name) const {
        std::ifstream in(folder / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The source its rows are stored under: the folder as the library's setting spells it.
    std::string source(const std::string &name = "doc.txt") const { return (folder / name).string(); }
    static inline int next = 0;
    fs::path base, folder;
    st::LibraryRoot library;
};

std::vector<st::AsideEntry> entries_of(const AsideFolder &f, const std::vector<std::string> &names) {
    std::vector<st::AsideEntry> out;
    for (const auto &n : names) out.push_back({n, f.source(n)});
    return out;
}

// A removal whose process ends (as a kill ends it) with the documents set aside.
void set_aside_by_a_process_that_ends(const AsideFolder &f, const std::optional<std::string> &owner,
                                      const std::vector<std::string> &names = {"doc.txt"}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        try {
            auto aside = st::SetAside::take(ft::OpenFolder::open(f.folder.string()), entries_of(f, names), owner);
            ::_exit(0);  // no clean-up of any kind runs
        } catch (...) {
            ::_exit(1);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A child holding the document set aside (its removal under way) until `release` is written to.
struct LiveRemoval {
    explicit LiveRemoval(const AsideFolder &f) {
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            auto aside =
                st::SetAside::take(ft::OpenFolder::open(f.folder.string()), entries_of(f, {"doc.txt"}), std::nullopt);
            char c = 1;
            (void)!::write(ready[1], &c, 1);
            (void)!::read(release[0], &c, 1);
            ::_exit(0);
        }
        char c = 0;
        (void)!::read(ready[0], &c, 1);
        release_fd = release[1];
        ::close(ready[0]);
        ::close(ready[1]);
        ::close(release[0]);
    }
    ~LiveRemoval() {
        ::close(release_fd);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    pid_t pid = -1;
    int release_fd = -1;
};

using Asked = std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>>;

st::RowsLeft answering(Asked &asked, std::optional<std::set<std::string>> left) {
    return [&asked, left](const std::vector<std::string> &sources, const std::optional<std::string> &owner,
                          const st::Library &) {
        asked.emplace_back(sources, owner);
        if (!left) throw std::runtime_error("the lookup failed");
        return *left;
    };
}

}  // namespace

TEST(RemovalAside, AFinishedRemovalLeavesNothingAndAPutBackOneTheFileAsItWas) {
    AsideFolder f;
    {
        auto aside = st::SetAside::take(ft::OpenFolder::open(f.folder.string()), entries_of(f, {"doc.txt"}), "kim");
        ASSERT_TRUE(aside.moved(0));
        EXPECT_FALSE(fs::exists(f.folder / "doc.txt"));
        aside.put_back(0);
    }
    EXPECT_EQ(f.names(), std::vector<std::string>{"doc.txt"});
    EXPECT_EQ(f.text("doc.txt"), "the document");
    st::SetAside::take(ft::OpenFolder::open(f.folder.string()), entries_of(f, {"doc.txt"}), "kim").finish(0);
    EXPECT_TRUE(f.names().empty());
}

TEST(RemovalAside, AFolderOfFilesIsSetAsideUnderOneRecordAndAFileThatCannotMoveIsToldApart) {
    AsideFolder f;
    for (const char *name : {"a.txt", "b.txt"}) std::ofstream(f.folder / name) << name;
    auto aside = st::SetAside::take(ft::OpenFolder::open(f.folder.string()),
                                    entries_of(f, {"a.txt", "missing.txt", "b.txt"}), "kim");
    EXPECT_TRUE(aside.moved(0) && aside.moved(2));
    EXPECT_FALSE(aside.moved(1));
    EXPECT_NE(aside.error(1).find("missing.txt"), std::string::npos);
    const auto names = f.names();
    EXPECT_EQ(
        std::count_if(names.begin(), names.end(), [](const std::string &n) { return st::is_set_aside_lock_name(n); }),
        1);
    EXPECT_EQ(names.size(), 4u);  // doc.txt, the record and the two files
    aside.finish(0);
    aside.put_back(2);
    EXPECT_EQ(f.names(), (std::vector<std::string>{"b.txt", "doc.txt"}));
}

TEST(RemovalAside, ALeftoverIsSettledByTheStoredSourceOfItsRecordWhateverSpellingLedThere) {
    struct Case {
        const char *what;
        std::optional<std::set<std::string>> left;  // nullopt: the lookup fails
        bool name_taken;
        std::vector<std::string> after;  // "*" stands for the leftover's two entries
        const char *logged;              // a line naming it, or ""
    };
    const std::string source_marker = "<source>";
    const Case cases[] = {
        {"rows there: put back", std::set<std::string>{source_marker}, false, {"doc.txt"}, ""},
        {"rows gone: removal finished", std::set<std::string>{}, false, {}, ""},
        {"lookup failed: left as it is", std::nullopt, false, {"*"}, "its rows could not be looked up"},
        // A newer file under the name stands, as a save would; the old version goes.
        {"rows there, name taken since: the newer file stands",
         std::set<std::string>{source_marker},
         true,
         {"doc.txt"},
         "the newer one stands"},
    };
    for (const Case &c : cases) {
        AsideFolder f;
        set_aside_by_a_process_that_ends(f, "kim");
        const std::vector<std::string> leftover = f.names();
        ASSERT_EQ(leftover.size(), 2u) << c.what;
        if (c.name_taken) std::ofstream(f.folder / "doc.txt") << "a new file";
        std::optional<std::set<std::string>> left = c.left;
        if (left && left->count(source_marker)) *left = {f.source()};
        Asked asked;
        std::vector<st::SettledRemoval> settled;
        docmill_test::LogCapture log;
        // Reached by the resolved path (a working folder inside the library, say).
        const std::string resolved = (f.base / "real" / "kim").string();
        settled = st::settle_folder_at(resolved, f.library, answering(asked, left));
        const auto lines = log.messages();
        ASSERT_EQ(asked.size(), 1u) << c.what;
        EXPECT_EQ(asked[0].first, std::vector<std::string>{f.source()}) << c.what;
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
        if (c.left && !c.left->empty() && !c.name_taken) EXPECT_EQ(f.text("doc.txt"), "the document") << c.what;
        if (c.name_taken) EXPECT_EQ(f.text("doc.txt"), "a new file") << c.what;
        EXPECT_EQ(settled.size(), c.after == std::vector<std::string>{"*"} || c.name_taken ? 0u : 1u) << c.what;
        const bool said = std::any_of(lines.begin(), lines.end(), [&](const std::string &l) {
            return *c.logged && l.find(c.logged) != std::string::npos && l.find("doc.txt") != std::string::npos;
        });
        EXPECT_EQ(said, *c.logged != 0) << c.what;
    }
}

TEST(RemovalAside, APassJudgesOnlyTheRecordsOfItsOwnOwnersFolderInsideTheLibrary) {
    struct Case {
        const char *what;
        bool through_owner_link;  // kim/linkdir -> ../bob, bob's leftover
        bool library_elsewhere;   // the pass's library is another one: the folder lies outside it
    };
    for (const Case c : {Case{"a folder link into another owner's folder", true, false},
                         Case{"a folder outside the library", false, true}}) {
        AsideFolder f;
        fs::path folder = f.folder;
        st::LibraryRoot library = f.library;
        if (c.through_owner_link) {
            fs::create_directories(f.base / "real" / "bob");
            std::ofstream(f.base / "real" / "bob" / "doc.txt") << "bob's";
            const pid_t pid = ::fork();
            if (pid == 0) {
                auto aside = st::SetAside::take(ft::OpenFolder::open((f.base / "link" / "bob").string()),
                                                {{"doc.txt", (f.base / "link" / "bob" / "doc.txt").string()}}, "bob");
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            fs::create_directory_symlink("../bob", f.folder / "linkdir");
            folder = f.folder / "linkdir";
        } else {
            set_aside_by_a_process_that_ends(f, "kim");
            fs::create_directories(f.base / "other");
            library = st::library_root((f.base / "other").string());
        }
        std::vector<std::string> before;
        for (const auto &e : fs::directory_iterator(folder)) before.push_back(e.path().filename().string());
        Asked asked;
        const auto settled = st::settle_folder_at(folder.string(), library, answering(asked, std::set<std::string>{}));
        std::vector<std::string> after;
        for (const auto &e : fs::directory_iterator(folder)) after.push_back(e.path().filename().string());
        EXPECT_TRUE(settled.empty()) << c.what;
        EXPECT_TRUE(asked.empty()) << c.what;
        std::sort(before.begin(), before.end());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, before) << c.what;
    }
}

TEST(RemovalAside, ARecordThatCannotBeProvedStaysAndEachPassSaysSo) {
    struct Case {
        const char *what;
        std::string record;  // written over the leftover's record
        std::optional<std::set<std::string>> left;
        bool put_back;
        const char *logged;
    };
    const Case cases[] = {
        {"unreadable record", std::string("\0\0\0", 3), std::set<std::string>{}, false, "its record cannot be read"},
        {"earlier record, no rows under the folder's spelling", std::string("doc.txt\0owner:kim", 17),
         std::set<std::string>{}, false, "its record does not say where its rows are stored"},
        {"earlier record, rows under the folder's spelling", std::string("doc.txt\0owner:kim", 17),
         std::set<std::string>{"<source>"}, true, ""},
    };
    for (const Case &c : cases) {
        AsideFolder f;
        std::ofstream(f.folder / ".docmill-removing-999999999-0") << "the document";
        fs::remove(f.folder / "doc.txt");
        std::ofstream(f.folder / ".docmill-removing-999999999-0.lock", std::ios::binary) << c.record;
        std::optional<std::set<std::string>> left = c.left;
        if (left && left->count("<source>")) *left = {f.source()};
        for (int pass = 0; pass < 2; ++pass) {
            Asked asked;
            docmill_test::LogCapture log;
            st::settle_folder_at(f.folder.string(), f.library, answering(asked, left));
            const auto lines = log.messages();
            if (c.put_back) break;
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string &l) { return l.find(c.logged) != std::string::npos; }),
                      1)
                << c.what << " pass " << pass;
            EXPECT_EQ(f.names().size(), 2u) << c.what;
        }
        if (c.put_back) EXPECT_EQ(f.names(), std::vector<std::string>{"doc.txt"}) << c.what;
    }
}

TEST(RemovalAside, ARemovalUnderWayIsNotSettledWhateverItsNameSays) {
    AsideFolder f;
    LiveRemoval live(f);
    auto leftover = f.names();
    ASSERT_EQ(leftover.size(), 2u);
    // The names carry another process id, as a process of another container would.
    for (const auto &name : leftover) {
        const std::string renamed = ".docmill-removing-999999999-0" + name.substr(name.find('-', 19));
        fs::rename(f.folder / name, f.folder / renamed);
    }
    Asked asked;
    auto settled = st::settle_folder_at(f.folder.string(), f.library, answering(asked, std::set<std::string>{}));
    EXPECT_TRUE(settled.empty());
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(f.names().size(), 2u);
}

TEST(RemovalAside, ARenameNeverReplacesAnEntry) {
    AsideFolder f;
    std::ofstream(f.folder / "other.txt") << "other";
    const int dir = ::open(f.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(common::file_lock::rename_exclusive(dir, "doc.txt", "other.txt"), EEXIST);
    EXPECT_EQ(common::file_lock::rename_exclusive(dir, "doc.txt", "moved.txt"), 0);
    ::close(dir);
    EXPECT_EQ(f.names(), (std::vector<std::string>{"moved.txt", "other.txt"}));
    EXPECT_EQ(f.text("other.txt"), "other");
}

// A maker killed between making its record and naming it leaves the
// record's temporary: the next pass over the folder, whichever way it comes,
// removes it once no process holds its lock, and leaves a held one alone.
TEST(RemovalAside, AnUnnamedRecordOfAnEndedMakerGoesAtTheNextPass) {
    for (bool walked : {false, true}) {
        AsideFolder f;
        const std::string left = ".docmill-removing-999999999-0.lock.tmp";
        std::ofstream(f.folder / left) << "record";
        const std::string held = ".docmill-removing-999999998-0.lock.tmp";
        std::ofstream(f.folder / held) << "record";
        const int held_fd = ::open((f.folder / held).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(held_fd, 0);
        ASSERT_EQ(common::file_lock::try_lock(held_fd), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Another process: the held temporary's lock stands against it.
            Asked asked;
            if (walked) {
                ft::WalkedFolder folder;
                folder.path = f.folder.string();
                for (const auto &n : {std::string("doc.txt"), left, held}) folder.files.push_back({n, false});
                st::settle_walked_folder(folder, f.library, answering(asked, std::set<std::string>{}));
            } else {
                st::settle_folder_at(f.folder.string(), f.library, answering(asked, std::set<std::string>{}));
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ::close(held_fd);
        EXPECT_EQ(f.names(), (std::vector<std::string>{held, "doc.txt"})) << "walked " << walked;
    }
}

// Records that stay for good keep their names: a process id that is always
// the same (a container's) never runs out of names in a folder.
TEST(RemovalAside, NamesNeverRunOutForOneProcessId) {
    AsideFolder f;
    const std::string mine = ".docmill-removing-" + std::to_string(::getpid()) + "-";
    for (int n = 0; n < 100; ++n) {
        std::ofstream(f.folder / (mine + std::to_string(n) + ".lock")) << "stuck";
        std::ofstream(f.folder / (mine + std::to_string(n) + "-0")) << "stuck";
    }
    auto aside = st::SetAside::take(ft::OpenFolder::open(f.folder.string()), entries_of(f, {"doc.txt"}), "kim");
    EXPECT_TRUE(aside.moved(0));
    aside.put_back(0);
    EXPECT_EQ(f.text("doc.txt"), "the document");
    EXPECT_EQ(f.names().size(), 201u);
}

// A pass judges where the folder it opened lies, not where its path leads
// now: a link swapped in after the opening (the folder opened lies outside
// the library, the path names kim's folder) leaves what it holds alone.
TEST(RemovalAside, APassJudgesTheFolderItOpenedNotItsPath) {
    AsideFolder f;
    const fs::path outside = f.base / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "doc.txt") << "not the library's";
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Its record names the source kim's folder would give.
        auto aside = st::SetAside::take(ft::OpenFolder::open(outside.string()), {{"doc.txt", f.source()}}, "kim");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::vector<std::string> before;
    for (const auto &e : fs::directory_iterator(outside)) before.push_back(e.path().filename().string());
    Asked asked;
    const auto opened = ft::OpenFolder::open(outside.string());
    const auto settled =
        st::settle_opened_folder(opened, f.folder.string(), f.library, answering(asked, std::set<std::string>{}));
    std::vector<std::string> after;
    for (const auto &e : fs::directory_iterator(outside)) after.push_back(e.path().filename().string());
    EXPECT_TRUE(settled.empty());
    EXPECT_TRUE(asked.empty());
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
}

// Where rename flags are refused a move passes through a private name
// beside the hidden one; a process killed there leaves the file under that
// name alone or under both: the next pass settles it as any other.
TEST(RemovalAside, AMoveCutShortAtItsPrivateNameIsSettled) {
    for (bool both : {false, true}) {
        AsideFolder f;
        set_aside_by_a_process_that_ends(f, "kim");
        std::string hidden;
        for (const auto &n : f.names())
            if (!st::is_set_aside_lock_name(n)) hidden = n;
        ASSERT_FALSE(hidden.empty());
        if (both)
            fs::create_hard_link(f.folder / hidden, f.folder / (hidden + "~"));
        else
            fs::rename(f.folder / hidden, f.folder / (hidden + "~"));
        Asked asked;
        st::settle_folder_at(f.folder.string(), f.library, answering(asked, std::set<std::string>{f.source()}));
        EXPECT_EQ(f.names(), std::vector<std::string>{"doc.txt"}) << "both " << both;
        EXPECT_EQ(f.text("doc.txt"), "the document") << "both " << both;
    }
}

TEST(RemovalAside, ARecordThatNamesItsTransactionIsJudgedByItsStatusFirst) {
    struct Case {
        const char *what;
        const char *appended;               // "" none; else bytes appended to the record as the removal left it
        std::optional<std::string> status;  // what the store says of the transaction
        bool rows_asked;
        std::vector<std::string> after;  // "*": the leftover as it was
        bool rows_there = true;
    };
    const std::string noted = std::string("/txid:4711") + '\0';
    const Case cases[] = {
        {"committed, its rows gone: the file goes", "noted", "committed", true, {}, false},
        // After a failover ids are handed out again: the status may be another transaction's.
        {"committed, yet its rows are there: put back", "noted", "committed", true, {"doc.txt"}},
        {"in progress: it waits", "noted", "in progress", false, {"*"}},
        {"not to be told: it waits", "noted", std::nullopt, false, {"*"}},
        {"aborted: judged by its rows, which are there", "noted", "aborted", true, {"doc.txt"}},
        {"an id cut short by a kill is as if not written", "/txid:47", "committed", true, {"doc.txt"}},
    };
    for (const Case &c : cases) {
        AsideFolder f;
        set_aside_by_a_process_that_ends(f, "kim");
        const std::vector<std::string> leftover = f.names();
        ASSERT_EQ(leftover.size(), 2u) << c.what;
        const auto lock = std::find_if(leftover.begin(), leftover.end(),
                                       [](const std::string &n) { return st::is_set_aside_lock_name(n); });
        ASSERT_NE(lock, leftover.end());
        {
            std::ofstream out(f.folder / *lock, std::ios::app | std::ios::binary);
            out << (std::string(c.appended) == "noted" ? noted : std::string(c.appended));
        }
        Asked asked;
        std::vector<std::string> statuses_asked;
        const st::RowsLeft look{
            answering(asked, c.rows_there ? std::set<std::string>{f.source()} : std::set<std::string>{}).rows,
            [&](const std::string &txid) {
                statuses_asked.push_back(txid);
                return c.status;
            }};
        st::settle_folder_at(f.folder.string(), f.library, look);
        EXPECT_EQ(asked.size(), c.rows_asked ? 1u : 0u) << c.what;
        EXPECT_EQ(statuses_asked,
                  std::string(c.appended) == "noted" ? std::vector<std::string>{"4711"} : std::vector<std::string>{})
            << c.what;
        EXPECT_EQ(f.names(), c.after == std::vector<std::string>{"*"} ? leftover : c.after) << c.what;
    }
}

// Where rename flags are refused, a save renamed over doc.txt between the
// set-aside's link and its move aside, with the link that gives the save its
// name back failing (a full disk): the document is not set aside, both files
// keep a name under the record, and the next pass gives the save its name
// back, the newer file standing and the old version going.
TEST(RemovalAside, ASaveThatCouldNotGetItsNameBackIsLeftToTheNextPass) {
    AsideFolder f;
    std::ofstream(f.folder / "doc.txt.saving") << "saved";
    // The second move is the document's (the first names the record). Its
    // calls: 1 a look at the private name, 2 the link, 3 the move aside, 4 a
    // look there, 5 the link giving the save its name back.
    int move = 0;
    common::file_lock::before_fallback_step_for_tests([&](int step) {
        if (step == 1) ++move;
        if (move != 2) return 0;
        if (step == 3) fs::rename(f.folder / "doc.txt.saving", f.folder / "doc.txt");
        return step == 5 ? ENOSPC : 0;
    });
    common::file_lock::refuse_for_tests({false, true});
    {
        auto aside = st::SetAside::take(ft::OpenFolder::open(f.folder.string()), entries_of(f, {"doc.txt"}), "kim");
        common::file_lock::before_fallback_step_for_tests({});
        common::file_lock::refuse_for_tests({});
        EXPECT_FALSE(aside.moved(0));
        EXPECT_NE(aside.error(0).find("No space left"), std::string::npos) << aside.error(0);
    }
    const auto left = f.names();
    EXPECT_EQ(left.size(), 3u);  // the old file, the save under its private name, the record
    EXPECT_EQ(
        std::count_if(left.begin(), left.end(), [](const std::string &n) { return st::is_set_aside_lock_name(n); }), 1);
    Asked asked;
    st::settle_folder_at(f.folder.string(), f.library, answering(asked, std::set<std::string>{f.source()}));
    EXPECT_EQ(f.names(), std::vector<std::string>{"doc.txt"});
    EXPECT_EQ(f.text("doc.txt"), "saved");
}

// Only a regular file under the name is a save that stands while the old
// version goes: anything else there is stored by no pass in its place, so
// the old version stays set aside with its record (and its rows) until the
// name is free, whether the removal's own put-back or a settling pass meets
// it, with rename flags or without.
TEST(RemovalAside, APutBackWhoseNameNoRegularFileTookLeavesTheOldVersionAsideUntilTheNameIsFree) {
    struct Intruder {
        const char *what;
        const char *logged;
        std::function<void(const fs::path &name, const fs::path &elsewhere)> make;
    };
    const Intruder intruders[] = {
        {"a folder", "a folder", [](const fs::path &n, const fs::path &) { fs::create_directory(n); }},
        {"a link to a file", "a symbolic link",
         [](const fs::path &n, const fs::path &e) {
             std::ofstream(e / "target.txt") << "a new file";
             fs::create_symlink(e / "target.txt", n);
         }},
        {"a link to a folder", "a symbolic link",
         [](const fs::path &n, const fs::path &e) { fs::create_directory_symlink(e, n); }},
        {"a dangling link", "a symbolic link",
         [](const fs::path &n, const fs::path &e) { fs::create_symlink(e / "nothing", n); }},
        {"a named pipe", "a named pipe",
         [](const fs::path &n, const fs::path &) { ASSERT_EQ(::mkfifo(n.c_str(), 0600), 0); }},
    };
    for (const Intruder &in : intruders)
        for (bool by_pass : {false, true})
            for (bool flags_refused : {false, true}) {
                const std::string what = std::string(in.what) + (by_pass ? ", a settling pass" : ", the put-back") +
                                         (flags_refused ? ", rename flags refused" : "");
                AsideFolder f;
                const fs::path elsewhere = f.base / "elsewhere";
                fs::create_directory(elsewhere);
                common::file_lock::refuse_for_tests({false, flags_refused});
                std::vector<std::string> lines;
                if (by_pass) {
                    set_aside_by_a_process_that_ends(f, "kim");
                    in.make(f.folder / "doc.txt", elsewhere);
                    Asked asked;
                    docmill_test::LogCapture log;
                    st::settle_folder_at(f.folder.string(), f.library,
                                         answering(asked, std::set<std::string>{f.source()}));
                    lines = log.messages();
                } else {
                    docmill_test::LogCapture log;
                    auto aside =
                        st::SetAside::take(ft::OpenFolder::open(f.folder.string()), entries_of(f, {"doc.txt"}), "kim");
                    EXPECT_TRUE(aside.moved(0)) << what;
                    in.make(f.folder / "doc.txt", elsewhere);
                    if (aside.moved(0)) aside.put_back(0);
                    lines = log.messages();
                }
                common::file_lock::refuse_for_tests({});
                std::vector<std::string> hidden;
                for (const auto &n : f.names())
                    if (n != "doc.txt") hidden.push_back(n);
                EXPECT_EQ(hidden.size(), 2u) << what;  // the old version and its record
                if (hidden.size() != 2) continue;
                const std::string version = st::is_set_aside_lock_name(hidden[0]) ? hidden[1] : hidden[0];
                EXPECT_EQ(f.text(version), "the document") << what;
                EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string &l) {
                    return l.find((f.folder / "doc.txt").string()) != std::string::npos &&
                           l.find(in.logged) != std::string::npos;
                })) << what;

                fs::remove(f.folder / "doc.txt");
                Asked asked;
                st::settle_folder_at(f.folder.string(), f.library, answering(asked, std::set<std::string>{f.source()}));
                EXPECT_EQ(f.names(), std::vector<std::string>{"doc.txt"}) << what;
                EXPECT_EQ(f.text("doc.txt"), "the document") << what;
            }
}
