/*
 * Compares the path functions with recorded posixpath results and with cases worked out by hand,
 * then tries the ones that touch the disk in a fresh temporary folder. The lexical tests need none
 * of the named paths to exist. The home folder test changes HOME for the whole process and puts it
 * back before it ends.
 */
#include "common/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "python_cases.hpp"

namespace paths = common::paths;
using common::Value;
using python_cases::show;

namespace {
const Value &path_cases(const char *name) { return python_cases::section("paths", name); }
}  // namespace

TEST(Paths, LexicalFormsAsPosixpath) {
    for (const auto &c : path_cases("normpath"))
        EXPECT_EQ(paths::normpath(c[0].get<std::string>()), c[1].get<std::string>()) << show(c[0]);
    for (const auto &c : path_cases("splitext")) {
        // Here the wanted result is itself a pair, [root, extension].
        auto [root, ext] = paths::splitext(c[0].get<std::string>());
        EXPECT_EQ(root, c[1][0].get<std::string>()) << show(c[0]);
        EXPECT_EQ(ext, c[1][1].get<std::string>()) << show(c[0]);
    }
    for (const auto &c : path_cases("basename"))
        EXPECT_EQ(paths::basename(c[0].get<std::string>()), c[1].get<std::string>()) << show(c[0]);
    for (const auto &c : path_cases("dirname"))
        EXPECT_EQ(paths::dirname(c[0].get<std::string>()), c[1].get<std::string>()) << show(c[0]);
    for (const auto &c : path_cases("join"))
        EXPECT_EQ(paths::join(c[0].get<std::string>(), c[1].get<std::string>()), c[2].get<std::string>())
            << show(c[0]) << " + " << show(c[1]);
}

TEST(Paths, HandCheckedQuirks) {
    // Exactly two leading slashes are kept, while three collapse to one. A ".." at the root is
    // dropped, but one that climbs above a relative start stays: in "a/../.." the first cancels
    // "a" and the second remains.
    const std::pair<const char *, const char *> norm[] = {{"//x", "//x"}, {"///x", "/x"},    {"/..", "/"},
                                                          {"", "."},      {"a/../..", ".."}, {"a/./b/", "a/b"}};
    for (auto [in, want] : norm) EXPECT_EQ(paths::normpath(in), want) << in;
    // A leading dot starts a name, not an extension; a dot in a folder part does not count; and
    // only the last extension is split off.
    EXPECT_EQ(paths::splitext(".bashrc"), std::make_pair(std::string(".bashrc"), std::string()));
    EXPECT_EQ(paths::splitext("a.b/c"), std::make_pair(std::string("a.b/c"), std::string()));
    EXPECT_EQ(paths::splitext("archive.tar.gz"), std::make_pair(std::string("archive.tar"), std::string(".gz")));
}

TEST(Paths, ExpanduserFromHome) {
    auto saved = common::env::get("HOME");
    for (const auto &c : path_cases("expanduser")) {
        common::env::set("HOME", c[0].get<std::string>());
        EXPECT_EQ(paths::expanduser(c[1].get<std::string>()), c[2].get<std::string>())
            << "HOME=" << show(c[0]) << " path " << show(c[1]);
    }
    // An unset HOME is restored as unset, since an empty value is a different state that later
    // tests in this process would see.
    if (saved)
        common::env::set("HOME", *saved);
    else
        common::env::unset("HOME");
}

TEST(Paths, AbspathIsLexical) {
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    std::string cwd = buf;
    // The folder "a" need not exist, because ".." is resolved in the text alone.
    EXPECT_EQ(paths::abspath("a/../b/"), paths::normpath(cwd + "/b"));
    EXPECT_EQ(paths::abspath("/x/../../y/."), "/y");
    EXPECT_TRUE(paths::isabs("/a"));
    EXPECT_FALSE(paths::isabs("a/b"));
}

TEST(Paths, CallerSuppliedParts) {
    // The length is given because a plain literal would end at the NUL and leave just "a".
    const std::string nul("a\0b", 3);
    for (const std::string &good : std::vector<std::string>{"user1", "파일.txt", ".hidden", "...", "a b", "x..y"})
        EXPECT_TRUE(paths::is_single_component(good)) << show(good);
    // A backslash is refused too, although POSIX allows it in a file name.
    for (const std::string &bad : std::vector<std::string>{"", ".", "..", "a/b", "/a", "a/", "a\\b", nul})
        EXPECT_FALSE(paths::is_single_component(bad)) << show(bad);
    for (const std::string &good : std::vector<std::string>{"a", "a/b/c", "team/user", "a/./b", "x..y/z", "..a/b.."})
        EXPECT_TRUE(paths::is_safe_relative(good)) << show(good);
    // A ".." component is refused even where the path would stay inside, as in "a/../b"; dots
    // within a longer name, as in "x..y", are accepted above.
    for (const std::string &bad : std::vector<std::string>{"/a", "..", "../a", "a/../b", "a/..", "a//../b", nul, "//a"})
        EXPECT_FALSE(paths::is_safe_relative(bad)) << show(bad);
}

TEST(Paths, MakedirsAndExistence) {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/common_paths_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    std::string deep = root + "/a/b/c";
    paths::makedirs(deep);
    paths::makedirs(deep);  // already there: fine
    EXPECT_TRUE(paths::isdir(deep));
    // The temporary stream closes at the end of this statement, so the file is complete for the
    // checks below.
    std::ofstream(root + "/file") << "x";
    EXPECT_TRUE(paths::isfile(root + "/file"));
    EXPECT_TRUE(paths::exists(root + "/file"));
    EXPECT_FALSE(paths::exists(root + "/missing"));
    // An existing path is accepted only when it is a folder; a regular file fails both as the
    // target and as a parent.
    EXPECT_THROW(paths::makedirs(root + "/file"), common::OSError);
    EXPECT_THROW(paths::makedirs(root + "/file/sub"), common::OSError);
    // The link itself exists but its target does not.
    ASSERT_EQ(::symlink((root + "/missing").c_str(), (root + "/dangling").c_str()), 0);
    EXPECT_FALSE(paths::exists(root + "/dangling"));  // links are followed
    std::string cmd = "rm -rf '" + root + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}
