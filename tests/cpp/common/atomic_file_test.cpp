#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "common/file_lock.hpp"
#include "common/whole_file.hpp"
#include "tests/cpp/plancraft/test_folder.hpp"

namespace atomic_file_test {

namespace fs = std::filesystem;
namespace af = common::atomic_file;

// A fresh folder of the test's own, gone at its end.
class Folder {
  public:
    ~Folder() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    std::string path(const std::string &name) const { return root_ + "/" + name; }
    void put(const std::string &name, const std::string &bytes) const { std::ofstream(path(name)) << bytes; }
    std::string read(const std::string &name) const { return common::whole_file::read(path(name)); }
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto &e : fs::directory_iterator(root_)) out.insert(e.path().filename().string());
        return out;
    }

  private:
    std::string root_ = plancraft_test::fresh_test_folder("atomic-file");
};

// Another process holding the lock a live writer holds on its temporary,
// until it is let go.
class LiveWriter {
  public:
    explicit LiveWriter(const std::string &temporary) {
        int ready[2], go[2];
        if (::pipe(ready) != 0 || ::pipe(go) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(go[1]);
            const int fd = ::open(temporary.c_str(), O_RDWR | O_CLOEXEC);
            const char ok = fd >= 0 && common::file_lock::try_lock(fd) == 0 ? '1' : '0';
            (void)!::write(ready[1], &ok, 1);
            char c;
            (void)!::read(go[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        go_ = go[1];
        char ok = '0';
        locked_ = ::read(ready[0], &ok, 1) == 1 && ok == '1';
        ::close(ready[0]);
    }
    ~LiveWriter() { end(); }
    bool locked() const { return locked_; }
    void end() {
        if (pid_ <= 0) return;
        ::close(go_);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool locked_ = false;
};

// A write's temporaries follow the lock-file protocol of common/file_lock:
// the next write of a name removes the temporaries of its writers that
// ended, never one whose writer still holds its lock (until that writer
// ends), nor another name's.
TEST(AtomicFile, TheNextWriteRemovesOnlyTheTemporariesOfWritersThatEnded) {
    Folder f;
    const std::string prefix = af::temporary_prefix(f.path("record.json"));
    const std::string stale = prefix + "Zz09aB", live = prefix + "Yy18bC";
    const std::string other = af::temporary_prefix(f.path("other.json")) + "Xx27cD";
    f.put(stale, "{\"half");
    f.put(live, "{\"busy");
    f.put(other, "{");
    LiveWriter writer(f.path(live));
    ASSERT_TRUE(writer.locked());

    af::write(f.path("record.json"), "{}");
    EXPECT_EQ(f.names(), (std::set<std::string>{"record.json", live, other}));
    EXPECT_EQ(f.read(live), "{\"busy");

    writer.end();
    af::write(f.path("record.json"), "{\"a\": 1}");
    EXPECT_EQ(f.names(), (std::set<std::string>{"record.json", other}));
    EXPECT_EQ(f.read("record.json"), "{\"a\": 1}");
}

// Writers of one name in many threads of one process: none takes another's
// temporary for a leftover, so every write succeeds and nothing is left but
// the file, holding one writer's bytes whole.
TEST(AtomicFile, WritersOfOneNameInManyThreadsKeepEachOthersTemporaries) {
    Folder f;
    const std::string target = f.path("record.json");
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            const std::string bytes(4096, static_cast<char>('a' + t));
            for (int n = 0; n < 100; ++n) try {
                    af::write(target, bytes);
                } catch (const std::exception &) {
                    ++failures[t];
                }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failures, std::vector<int>(8, 0));
    EXPECT_EQ(f.names(), std::set<std::string>{"record.json"});
    const std::string bytes = f.read("record.json");
    ASSERT_EQ(bytes.size(), 4096u);
    EXPECT_EQ(bytes, std::string(4096, bytes[0]));
}

}  // namespace atomic_file_test
