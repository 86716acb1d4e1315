#include "plugins/rag/docmill/processor/office_converter.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/redis/client.hpp"
#include "office_fake_suite.hpp"
#include "tests/cpp/docmill/log_capture.hpp"

extern char **environ;

namespace {

using docmill::LibreOfficeManager;
using docmill_test::LogCapture;
using office_test::FakeSuite;
namespace fs = std::filesystem;

// Pauses are recorded, not waited; Redis points at a closed port so the key
// clean-up fails fast and says so.
class OfficeConverterTest : public testing::Test {
  protected:
    void SetUp() override {
        saved_seams = docmill::office_seams();
        docmill::office_seams().sleep = [this](double s) { pauses.push_back(s); };
        saved_endpoint = common::redis::default_endpoint();
        common::redis::Endpoint closed = saved_endpoint;
        closed.port = 1;
        common::redis::set_default_endpoint(closed);
    }
    void TearDown() override {
        docmill::office_seams() = saved_seams;
        common::redis::set_default_endpoint(saved_endpoint);
    }
    std::vector<double> pauses;
    docmill::OfficeSeams saved_seams;
    common::redis::Endpoint saved_endpoint;
};

bool has(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(OfficeConverterTest, ConstructionPreparesPrivateProfileAndLocale) {
    FakeSuite suite;
    fs::path user_profile = fs::path(common::env::get_or("HOME", "/")) / ".config" / "libreoffice" / "4" / "user";
    fs::path user_temp = user_profile / "temp" / "keep.txt";
    fs::create_directories(user_temp.parent_path());
    std::ofstream(user_temp) << "the user's own";
    common::env::set("LANG", "C");
    common::env::unset("LC_ALL");

    LogCapture cap;
    LibreOfficeManager m;
    auto lines = cap.lines();

    EXPECT_EQ(lines, (std::vector<std::string>{"INFO: Cleaning up existing LibreOffice processes...",
                                               "INFO: All LibreOffice processes successfully terminated"}));
    EXPECT_EQ(pauses, std::vector<double>{3});
    EXPECT_FALSE(m.busy());
    EXPECT_FALSE(m.process());
    EXPECT_EQ(common::env::get("LANG"), "ko_KR.UTF-8");
    EXPECT_EQ(common::env::get("LC_ALL"), "ko_KR.UTF-8");
    EXPECT_TRUE(fs::is_directory(fs::path(m.profile_folder()) / "user"));
    EXPECT_TRUE(common::text::starts_with(m.folder(), (suite.root / "tmp").string()));
    EXPECT_TRUE(fs::exists(user_temp)) << "the user's own profile is never emptied";
    fs::remove_all(user_profile.parent_path().parent_path());
}

TEST_F(OfficeConverterTest, ConvertsIntoPrivateFolderWithArgvAndChildCwd) {
    FakeSuite suite("ok");
    const std::string input = suite.doc("report.docx");
    const std::string beside = suite.doc("report.pdf", "the user's own PDF");
    LibreOfficeManager m;
    const std::string cwd_before = fs::current_path().string();

    LogCapture cap;
    docmill::PdfAnswer a = m.convert_to_pdf(input, 120);
    auto lines = cap.lines();

    ASSERT_TRUE(a.success);
    ASSERT_TRUE(a.pdf_path);
    EXPECT_EQ(fs::path(*a.pdf_path).filename(), "report.pdf");
    EXPECT_NE(*a.pdf_path, beside);
    EXPECT_EQ(fs::path(*a.pdf_path).parent_path().parent_path(), fs::path(m.folder()));
    EXPECT_EQ(fs::current_path().string(), cwd_before) << "the host's working directory never changes";
    std::ifstream user_pdf(beside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(user_pdf), {}), "the user's own PDF");

    auto calls = suite.calls();
    ASSERT_EQ(calls.size(), 1u);
    const std::string outdir = fs::path(*a.pdf_path).parent_path().string();
    EXPECT_EQ(calls[0], (std::vector<std::string>{
                            "cwd=" + (suite.root / "docs").string(), "arg=--headless", "arg=--invisible",
                            "arg=--nodefault", "arg=--nolockcheck", "arg=--nologo", "arg=--norestore",
                            "arg=-env:UserInstallation=file://" + m.profile_folder(), "arg=--convert-to",
                            "arg=pdf:writer_pdf_Export", "arg=--outdir", "arg=" + outdir, "arg=report.docx"}));
    EXPECT_TRUE(has(lines, "INFO: Starting PDF conversion for: report.docx"));
    EXPECT_TRUE(has(lines, "INFO: PDF conversion successful: report.pdf"));
    EXPECT_EQ(lines.back(), "INFO: PDF conversion cleanup completed for: report.docx");
    EXPECT_FALSE(m.busy());
    EXPECT_FALSE(m.process());
}

TEST_F(OfficeConverterTest, RedisDownGivesOneWarningAndConversionGoesOn) {
    FakeSuite suite("ok");
    const std::string input = suite.doc("plan.hwp");
    LibreOfficeManager m;
    LogCapture cap;
    auto a = m.convert_to_pdf(input, 120);
    auto lines = cap.lines();
    EXPECT_TRUE(a.success);
    int warnings = 0;
    for (const auto &l : lines)
        warnings += common::text::starts_with(l, "INFO: WARNING: PDF 변환 전 Redis 키 정리 실패: ");
    EXPECT_EQ(warnings, 1);
}

struct Outcome {
    const char *mode;
    std::vector<std::string> expected;  // lines between the start line and the clean-up line
};

TEST_F(OfficeConverterTest, UnusableOutputsAnswerFalseAndLeaveNothing) {
    const Outcome cases[] = {
        {"empty",
         {"INFO: PDF conversion failed. Return code: 0, Output exists: True", "INFO: Output file size: 0 bytes",
          "INFO: Removed incomplete PDF file: <pdf>"}},
        {"fail",
         {"INFO: Conversion stderr: Error: source file could not be loaded",
          "INFO: PDF conversion failed. Return code: 1, Output exists: True", "INFO: Output file size: 13 bytes",
          "INFO: Removed incomplete PDF file: <pdf>"}},
        {"none", {"INFO: PDF conversion failed. Return code: 0, Output exists: False"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        FakeSuite suite(c.mode);
        const std::string input = suite.doc("memo.xlsx");
        LibreOfficeManager m;
        LogCapture cap;
        auto a = m.convert_to_pdf(input, 120);
        auto lines = cap.lines();
        EXPECT_FALSE(a.success);
        EXPECT_FALSE(a.pdf_path);
        std::vector<std::string> middle;
        for (const auto &l : lines)
            if (!common::text::starts_with(l, "INFO: WARNING:") && !common::text::starts_with(l, "INFO: Starting") &&
                !common::text::starts_with(l, "INFO: PDF conversion cleanup"))
                middle.push_back(l);
        ASSERT_EQ(middle.size(), c.expected.size());
        for (size_t i = 0; i < middle.size(); ++i) {
            const std::string &e = c.expected[i];
            if (common::text::ends_with(e, "<pdf>")) {
                // The conversion folder's name is random; the file is memo.pdf inside it.
                EXPECT_TRUE(common::text::starts_with(middle[i], e.substr(0, e.size() - 5) + suite.root.string()));
                EXPECT_TRUE(common::text::ends_with(middle[i], "/memo.pdf"));
            } else {
                EXPECT_EQ(middle[i], e);
            }
        }
        EXPECT_TRUE(suite.leftovers().empty());
    }
}

TEST_F(OfficeConverterTest, TimeOutKillsTheChildGroupAndReturns) {
    FakeSuite suite("hang");
    const std::string input = suite.doc("slow.pptx");
    LibreOfficeManager m;
    LogCapture cap;
    auto start = std::chrono::steady_clock::now();
    auto a = m.convert_to_pdf(input, 1.5, "1.5");
    auto took = std::chrono::steady_clock::now() - start;
    auto lines = cap.lines();
    EXPECT_FALSE(a.success);
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_TRUE(has(lines, "INFO: Conversion timed out after 1.5 seconds"));
    EXPECT_TRUE(suite.leftovers().empty());
    EXPECT_FALSE(m.process());
}

// A suite killed at its time-out leaves its IPC socket in /tmp; it goes with
// the conversion.
TEST_F(OfficeConverterTest, KilledSuiteLeavesNoIpcSocket) {
    FakeSuite suite("ipc_hang");
    LibreOfficeManager m;
    auto a = m.convert_to_pdf(suite.doc("slow.docx"), 3, "3");
    EXPECT_FALSE(a.success);
    std::string socket;
    for (const auto &call : suite.calls())
        for (const auto &line : call)
            if (common::text::starts_with(line, "ipc=")) socket = line.substr(4);
    ASSERT_FALSE(socket.empty()) << "the suite never bound its socket";
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket))) << socket;
    fs::remove(socket);
}

// A clean-up that cannot make sure the child's group has ended forgets the
// group: nothing signals it afterwards (its id may be another's by then).
TEST_F(OfficeConverterTest, GroupOfAFailedCleanUpIsNeverSignalledAgain) {
    FakeSuite suite("stubborn");
    LibreOfficeManager m;
    docmill::office_seams().monotonic = [&]() -> double {
        if (m.process()) throw common::OSError("no clock");
        return 0;
    };
    LogCapture cap;
    m.convert_to_pdf(suite.doc("w.docx"), 120);
    std::ifstream log(suite.root / "calls.log");
    int worker = 0;
    for (std::string line; std::getline(log, line);)
        if (common::text::starts_with(line, "worker=")) worker = std::stoi(line.substr(7));
    ASSERT_GT(worker, 0);
    if (::kill(worker, 0) != 0)
        GTEST_SKIP() << "the process runner ends what the suite started once the suite ends: no group is left "
                        "for the converter's clean-up to fail on";
    EXPECT_TRUE(has(cap.lines(), "INFO: Warning: Failed to cleanup process: no clock"));
    EXPECT_FALSE(m.process());
    m.kill_existing_processes();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::ifstream stat("/proc/" + std::to_string(worker) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    EXPECT_TRUE(!text.empty() && close != std::string::npos && text.substr(close + 2, 1) != "Z")
        << "the disowned group was signalled";
    ::kill(worker, SIGKILL);
}

TEST_F(OfficeConverterTest, RefusedAndMissingInputsTouchNothing) {
    FakeSuite suite("ok");
    const std::string pdf = suite.doc("already.pdf", "%PDF original");
    LibreOfficeManager m;
    LogCapture cap;
    auto a = m.convert_to_pdf(pdf, 120);
    auto b = m.convert_to_pdf((suite.root / "docs" / "missing.docx").string(), 120);
    auto lines = cap.lines();
    EXPECT_FALSE(a.success);
    EXPECT_FALSE(b.success);
    EXPECT_TRUE(suite.calls().empty());
    std::ifstream in(pdf);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "%PDF original");
    EXPECT_TRUE(has(lines, "INFO: Input file does not exist: " + (suite.root / "docs" / "missing.docx").string()));
    EXPECT_TRUE(has(lines, "INFO: PDF conversion cleanup completed for: missing.docx"));
}

TEST_F(OfficeConverterTest, DashNameAndRelativePath) {
    FakeSuite suite("ok");
    suite.doc("-draft.v2.doc");
    LibreOfficeManager m;
    const fs::path before = fs::current_path();
    fs::current_path(suite.root);
    auto a = m.convert_to_pdf("docs/../docs/-draft.v2.doc", 120);
    fs::current_path(before);
    ASSERT_TRUE(a.success);
    EXPECT_EQ(fs::path(*a.pdf_path).filename(), "-draft.v2.pdf");
    auto calls = suite.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].back(), "arg=./-draft.v2.doc");
}

TEST_F(OfficeConverterTest, MissingProgramIsAnUnexpectedError) {
    FakeSuite suite("ok");
    const std::string input = suite.doc("a.docx");
    LibreOfficeManager m(LibreOfficeManager::Options{"no-such-office-program", ""});
    LogCapture cap;
    auto a = m.convert_to_pdf(input, 120);
    auto lines = cap.lines();
    EXPECT_FALSE(a.success);
    bool found = false;
    for (const auto &l : lines) found |= common::text::starts_with(l, "INFO: Unexpected error during PDF conversion: ");
    EXPECT_TRUE(found);
    EXPECT_TRUE(suite.leftovers().empty());
}

// A process of someone else whose command line names the office suite lives
// through the converter's clean-up; only the converter's own group is ended.
TEST_F(OfficeConverterTest, BystanderNamedLikeTheSuiteSurvivesCleanUp) {
    FakeSuite suite("ok");
    LibreOfficeManager m;
    std::string name = std::string("soffice") + ".bin";
    std::vector<char *> argv = {name.data(), const_cast<char *>("60"), nullptr};
    pid_t bystander = 0;
    ASSERT_EQ(::posix_spawn(&bystander, "/bin/sleep", nullptr, nullptr, argv.data(), environ), 0);
    m.convert_to_pdf(suite.doc("x.docx"), 120);
    LogCapture cap;
    m.kill_existing_processes();
    auto lines = cap.lines();
    int status = 0;
    EXPECT_EQ(::waitpid(bystander, &status, WNOHANG), 0) << "the bystander was ended";
    ::kill(bystander, SIGKILL);
    ::waitpid(bystander, &status, 0);
    EXPECT_TRUE(has(lines, "INFO: All LibreOffice processes successfully terminated"));
}

// Conversions through one converter run one after another, and a clean-up
// asked for meanwhile waits for the conversion under way instead of cutting
// off its child.
TEST_F(OfficeConverterTest, ConversionsAndCleanUpTakeTurns) {
    FakeSuite suite("hang");
    const std::string slow = suite.doc("slow.docx");
    LibreOfficeManager m;
    LogCapture cap;
    std::thread converting([&] { m.convert_to_pdf(slow, 2, "2"); });
    while (!m.process()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::thread cleaning([&] { m.kill_existing_processes(); });
    converting.join();
    cleaning.join();
    suite.set_mode("ok");
    std::thread a([&] { m.convert_to_pdf(suite.doc("a.docx"), 120); });
    std::thread b([&] { m.convert_to_pdf(suite.doc("b.docx"), 120); });
    a.join();
    b.join();
    std::vector<std::string> order;
    for (const auto &l : cap.lines()) {
        if (common::text::starts_with(l, "INFO: Starting") ||
            common::text::starts_with(l, "INFO: PDF conversion cleanup") ||
            common::text::starts_with(l, "INFO: Conversion timed out") ||
            common::text::starts_with(l, "INFO: All LibreOffice"))
            order.push_back(l.substr(6, 14));
    }
    ASSERT_EQ(order.size(), 8u);
    EXPECT_EQ(order[0], "Starting PDF c");
    EXPECT_EQ(order[1], "Conversion tim") << "the slow child ran to its own time-out";
    EXPECT_EQ(order[2], "PDF conversion");
    EXPECT_EQ(order[3], "All LibreOffic");
    for (size_t i = 4; i < 8; i += 2) {
        EXPECT_EQ(order[i], "Starting PDF c");
        EXPECT_EQ(order[i + 1], "PDF conversion");
    }
}

// The suite's worker outliving the command it started is ended with the
// conversion: it belongs to the converter's own process group.
TEST_F(OfficeConverterTest, LingeringWorkerOfTheChildIsEnded) {
    FakeSuite suite("linger");
    LibreOfficeManager m;
    auto a = m.convert_to_pdf(suite.doc("w.docx"), 120);
    EXPECT_TRUE(a.success);
    std::ifstream log(suite.root / "calls.log");
    int worker = 0;
    for (std::string line; std::getline(log, line);)
        if (common::text::starts_with(line, "worker=")) worker = std::stoi(line.substr(7));
    ASSERT_GT(worker, 0);
    std::ifstream stat("/proc/" + std::to_string(worker) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    const bool running = !text.empty() && close != std::string::npos && text.substr(close + 2, 1) != "Z";
    EXPECT_FALSE(running) << text;
    EXPECT_FALSE(m.process());
}

// Whether some open file other than the caller's holds a lock on `folder`'s
// lock file, as a later process's sweep asks.
bool locked_elsewhere(const std::string &folder) {
    const int fd = ::open((fs::path(folder) / "lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

// The lock is what tells later processes that a folder's owner still runs:
// held from the folder's making on, still held when the folder outlives its
// converter (a PDF handed out is in it), and gone with the folder.
TEST_F(OfficeConverterTest, ConverterFolderIsLockedForItsLife) {
    FakeSuite suite("ok");
    std::string kept_folder, pdf;
    {
        LibreOfficeManager m;
        kept_folder = m.folder();
        EXPECT_TRUE(locked_elsewhere(kept_folder));
        auto a = m.convert_to_pdf(suite.doc("kept.docx"), 120);
        ASSERT_TRUE(a.success);
        pdf = *a.pdf_path;
    }
    EXPECT_TRUE(fs::exists(pdf));
    EXPECT_TRUE(locked_elsewhere(kept_folder)) << "the folder of a PDF handed out is still this process's";

    std::string empty_folder;
    {
        LibreOfficeManager m;
        empty_folder = m.folder();
        auto a = m.convert_to_pdf(suite.doc("gone.docx"), 120);
        ASSERT_TRUE(a.success);
        // As the page processor does once it has read the PDF.
        fs::remove(*a.pdf_path);
        docmill::release_conversion_folder(*a.pdf_path);
    }
    EXPECT_FALSE(fs::exists(empty_folder));
}

TEST(OfficeConversionFolder, OnlyConverterFoldersAreRecognised) {
    EXPECT_EQ(docmill::conversion_folder_of("/tmp/docmill-office-ab12/docmill-pdf-xy/r.pdf"),
              "/tmp/docmill-office-ab12/docmill-pdf-xy");
    EXPECT_EQ(docmill::conversion_folder_of("/home/u/docs/r.pdf"), "");
    EXPECT_EQ(docmill::conversion_folder_of("/home/docmill-pdf-x/r.pdf"), "");
    EXPECT_EQ(docmill::pdf_marker_keys("/d/plan.final.pdf"),
              (std::vector<std::string>{"durivov_completed:/d/plan.final.pdf", "durivov_processing:/d/plan.final.pdf",
                                        "temp_pdf_processing:plan.final.pdf"}));
}

}  // namespace

namespace {

// A process in a session of its own whose id is `id`, made by asking the
// kernel for that id next; 0 when another process took it meanwhile, -1 when
// the kernel cannot be asked.
pid_t bystander_with_id(pid_t id) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        {
            std::ofstream next("/proc/sys/kernel/ns_last_pid");
            if (!(next << id - 1 << std::flush)) return -1;
        }
        int ready[2];
        if (::pipe(ready) != 0) return 0;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setsid();
            ssize_t ignored = ::write(ready[1], "s", 1);
            (void)ignored;
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char settled = 0;
        const bool in_its_session = ::read(ready[0], &settled, 1) == 1;
        ::close(ready[0]);
        if (pid == id && in_its_session) return pid;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return 0;
}

}  // namespace

// The exit clean-up signals only groups still known to be its own: the group
// of a conversion whose children are all gone and whose id now names a group
// of another process is left alone, even while that conversion has not yet
// let go of it (here, its clean-up waits on a child that ignored the
// termination request and was then killed from outside).
TEST_F(OfficeConverterTest, ExitCleanUpSparesAGroupWhoseIdWasReused) {
    // The child's exit code: 0 spared, 1 signalled; 77 the id could not be
    // handed over (another process took it first every time), 78 the kernel
    // cannot be asked for an id.
    constexpr int NOT_REUSED = 77, CANNOT_ASK = 78, NO_GROUP_LEFT = 79;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        FakeSuite suite("stubborn");
        LibreOfficeManager m;
        bool reused = false;
        docmill::office_seams().sleep = [&](double) {
            if (reused || !m.process()) return;
            reused = true;
            const pid_t group = *m.process();
            std::ifstream log(suite.root / "calls.log");
            int worker = 0;
            for (std::string line; std::getline(log, line);)
                if (common::text::starts_with(line, "worker=")) worker = std::stoi(line.substr(7));
            ::kill(worker, SIGKILL);
            ::waitpid(worker, nullptr, 0);
            const pid_t other = bystander_with_id(group);
            if (other <= 0) ::_exit(other < 0 ? CANNOT_ASK : NOT_REUSED);
            docmill::remove_office_folders_at_exit();
            const bool spared = ::waitpid(other, nullptr, WNOHANG) == 0;
            ::kill(other, SIGKILL);
            ::_exit(spared ? 0 : 1);
        };
        m.convert_to_pdf(suite.doc("w.docx"), 120);
        // The runner ends what the suite started once the suite ends: the
        // clean-up then finds no group to wait on.
        if (!reused) ::_exit(NO_GROUP_LEFT);
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WEXITSTATUS(status) == CANNOT_ASK)
        GTEST_SKIP() << "/proc/sys/kernel/ns_last_pid cannot be written here (it takes CAP_SYS_ADMIN in the "
                        "process id namespace): no group id can be handed to another process on purpose";
    if (WEXITSTATUS(status) == NO_GROUP_LEFT)
        GTEST_SKIP() << "the process runner ends what the suite started once the suite ends: no group is left "
                        "for the clean-up to wait on";
    if (WEXITSTATUS(status) == NOT_REUSED)
        GTEST_SKIP() << "another process took the group's id each time it was asked for: nothing was shown";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the reused id's group was signalled; 3: no clean-up ran";
}

// Once the exit clean-up has run, a conversion (a host's exit hook converts)
// starts no suite, waits for nothing and makes no folder, nor does ending
// what is left of the converter's children. In a child process, since the
// clean-up marks its process as ending.
TEST_F(OfficeConverterTest, NothingIsMadeOrAwaitedOnceTheExitCleanUpHasRun) {
    // The child's exit code: a bit per fault.
    constexpr int CONVERTED = 1, PAUSED = 2, SUITE_STARTED = 4, FOLDER_LEFT = 8, NOT_CONVERTED_BEFORE = 16;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 0;
        {
            FakeSuite suite("ok");
            LibreOfficeManager m;
            if (!m.convert_to_pdf(suite.doc("before.docx"), 120).success) code |= NOT_CONVERTED_BEFORE;
            docmill::remove_office_folders_at_exit();
            pauses.clear();
            const auto calls_before = suite.calls().size();
            m.kill_existing_processes();
            if (m.convert_to_pdf(suite.doc("w.docx"), 120).success) code |= CONVERTED;
            if (!pauses.empty()) code |= PAUSED;
            if (suite.calls().size() != calls_before) code |= SUITE_STARTED;
            if (fs::exists(m.folder())) code |= FOLDER_LEFT;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1 converted, 2 paused, 4 suite started, 8 folder left, 16 nothing converted before";
}
