/*
 * Checks whole-file reading: exact bytes, the size limit, which kinds of file are refused, and
 * errors that match Python's in kind and text. try_read() is tested through the error number it
 * hands back, read() and throw_os_error() through the exceptions they throw. Two of the tests make
 * their files in a temporary folder that is removed when the test ends. The paths under /proc and
 * /dev and the expected error texts tie the tests to Linux.
 */
#include "common/whole_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/errors.hpp"

namespace fs = std::filesystem;
namespace wf = common::whole_file;

namespace {

// A temporary folder that lives as long as the object. Its name holds only the process id, so
// parallel processes stay apart, but two objects alive in one process would share the folder and
// the first to go would delete the other's files.
class ReadScratch {
  public:
    ReadScratch() {
        root_ = fs::temp_directory_path() / ("whole-file-" + std::to_string(::getpid()));
        fs::create_directories(root_);
    }
    ~ReadScratch() {
        // With an error_code remove_all() reports a failed removal there and does not throw; an
        // exception leaving a destructor would end the program.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    std::string file(const std::string &name, const std::string &bytes) {
        std::string p = path(name);
        // The stream is a temporary, closed at the end of this statement, so the bytes are on file
        // before the path is returned. Binary mode keeps line ends unchanged.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    std::string path(const std::string &name) const { return (root_ / name).string(); }

  private:
    fs::path root_;
};

}  // namespace

TEST(WholeFile, ReadsEveryByteOrNamesTheFailure) {
    ReadScratch scratch;
    // The length is given because the text holds a zero byte, where a plain C string would end.
    // The literal is in two pieces so that the a is not read as another hex digit of \xBF.
    const std::string binary(
        "\xEF\xBB\xBF"
        "a\0b\r\n\xFF",
        8);
    const std::string big(200000, 'x');  // more than one read's worth
    scratch.file("binary", binary);
    scratch.file("big", big);
    scratch.file("empty", "");
    fs::create_directory(scratch.path("folder"));
    ASSERT_EQ(::mkfifo(scratch.path("pipe").c_str(), 0600), 0);
    fs::create_symlink(scratch.path("binary"), scratch.path("link"));

    // `options` holds the byte limit first and then whether only regular files are accepted. The
    // limit is inclusive: the 8 bytes of "binary" pass with 8 and fail with 7. UINT64_MAX takes
    // the limit out of play, so the kind of file alone decides.
    struct Case {
        const char *name;
        std::string path;
        wf::ReadOptions options;
        std::optional<std::string> bytes;  // nullopt: fails with `error`
        int error;
    } cases[] = {
        {"binary bytes as they are", scratch.path("binary"), {}, binary, 0},
        {"larger than one read", scratch.path("big"), {}, big, 0},
        {"empty file", scratch.path("empty"), {}, std::string(), 0},
        {"through a link", scratch.path("link"), {}, binary, 0},
        {"exactly the limit", scratch.path("binary"), {8, false}, binary, 0},
        {"missing", scratch.path("missing"), {}, std::nullopt, ENOENT},
        {"below a file", scratch.path("binary") + "/x", {}, std::nullopt, ENOTDIR},
        {"folder", scratch.path("folder"), {}, std::nullopt, EISDIR},
        {"folder, regular files only", scratch.path("folder"), {UINT64_MAX, true}, std::nullopt, EISDIR},
        {"one byte over the limit", scratch.path("binary"), {7, false}, std::nullopt, EFBIG},
        {"a pipe, regular files only", scratch.path("pipe"), {UINT64_MAX, true}, std::nullopt, ENODEV},
        {"a device that never ends, past the limit", "/dev/zero", {1000, false}, std::nullopt, EFBIG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int error = 0;
        auto got = wf::try_read(c.path, &error, c.options);
        EXPECT_EQ(got, c.bytes);
        // The error number is compared only for failures; what it holds after a success is not
        // laid down here.
        if (!c.bytes) {
            EXPECT_EQ(error, c.error);
        }
    }
}

TEST(WholeFile, SizeZeroFilesAreReadToTheirEnd) {
    // /proc files say they are empty and are not.
    struct stat st {};
    ASSERT_EQ(::stat("/proc/self/status", &st), 0);
    // Proves the premise first: a reader that took its length from st_size would return nothing
    // for this file.
    ASSERT_EQ(st.st_size, 0);
    std::string text = wf::read("/proc/self/status");
    EXPECT_NE(text.find("Name:"), std::string::npos);
}

TEST(WholeFile, ThrowsPythonsErrorKindAndText) {
    ReadScratch scratch;
    fs::create_directory(scratch.path("folder"));
    const std::string five = scratch.file("five", "12345");
    const std::string missing = scratch.path("missing"), folder = scratch.path("folder");
    struct Case {
        // `kind` must equal a name assigned in the handlers below. EACCES and EPERM both count as
        // PermissionError, while ENOTDIR and EIO have no kind of their own and come out as
        // OSError.
        std::function<void()> call;
        const char *kind;
        std::string text;
    } cases[] = {
        {[&] { wf::read(missing); }, "NotFoundError", "[Errno 2] No such file or directory: '" + missing + "'"},
        {[&] { wf::read(folder); }, "OSError", "[Errno 21] Is a directory: '" + folder + "'"},
        {[&] {
             wf::read(five, {4, false});
         },
         "OSError", "[Errno 27] File too large: '" + five + "'"},
        {[] { common::throw_os_error(EACCES, "/x"); }, "PermissionError", "[Errno 13] Permission denied: '/x'"},
        {[] { common::throw_os_error(EPERM, "/x"); }, "PermissionError", "[Errno 1] Operation not permitted: '/x'"},
        {[] { common::throw_os_error(ENOTDIR, "/x"); }, "OSError", "[Errno 20] Not a directory: '/x'"},
        {[] { common::throw_os_error(EIO, "/x"); }, "OSError", "[Errno 5] Input/output error: '/x'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Both stay empty when nothing is thrown, so a call that wrongly succeeds fails the two
        // comparisons below.
        std::string kind, text;
        // The first handler that fits is taken, so the specific kinds have to stand before the
        // general OSError.
        try {
            c.call();
        } catch (const common::NotFoundError &e) {
            kind = "NotFoundError", text = e.what();
        } catch (const common::PermissionError &e) {
            kind = "PermissionError", text = e.what();
        } catch (const common::OSError &e) {
            kind = "OSError", text = e.what();
        }
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(text, c.text);
    }
    // The same five bytes that failed under a limit of 4 are read in full without one.
    EXPECT_EQ(wf::read(five), "12345");
}
