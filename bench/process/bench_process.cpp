// Starts `true` through common::process::run and through a plain posix_spawn
// (with waitpid), first from this process at its normal size and then with
// 2 GiB (BENCH_PROCESS_MIB overrides) resident, written and kept touched. Prints
// the time per run of each, and the runner's ratio to posix_spawn at each size,
// beside a posix_spawn of `timeout 60 true` (a program that starts `true` and
// waits for it: what one more program in between costs at the least).
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/timing.hpp"
#include "common/process.hpp"

extern char **environ;

namespace {

constexpr int RUNS = 20;

void spawn_true() {
    char *argv[] = {const_cast<char *>("/bin/true"), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) std::abort();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
}

// The least any guard that is a program of its own can cost: a program that
// starts `true` and waits for it (GNU timeout), started by posix_spawn.
void spawn_chain() {
    char *argv[] = {const_cast<char *>("timeout"), const_cast<char *>("60"), const_cast<char *>("/bin/true"), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/usr/bin/timeout", nullptr, nullptr, argv, environ) != 0) std::abort();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
}

void run_true() {
    auto r = common::process::run({"/bin/true"});
    if (r.exit_status != 0) std::abort();
}

long resident_mib() {
    long pages = 0, resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * ::sysconf(_SC_PAGESIZE) / (1 << 20);
}

void measure(const char *label) {
    // Each round times RUNS starts; the best round of five is reported.
    const double spawn = bench::warm_best_seconds(5,
                                                  [] {
                                                      for (int i = 0; i < RUNS; ++i) spawn_true();
                                                  }) /
                         RUNS;
    const double runner = bench::warm_best_seconds(5,
                                                   [] {
                                                       for (int i = 0; i < RUNS; ++i) run_true();
                                                   }) /
                          RUNS;
    const double chain = bench::warm_best_seconds(5,
                                                  [] {
                                                      for (int i = 0; i < RUNS; ++i) spawn_chain();
                                                  }) /
                         RUNS;
    std::printf(
        "%-18s resident %5ld MiB  posix_spawn %7.3f ms/run  process::run %7.3f ms/run (%5.2fx)  "
        "spawn of a starter of true %7.3f ms/run (%5.2fx)\n",
        label, resident_mib(), spawn * 1e3, runner * 1e3, runner / spawn, chain * 1e3, chain / spawn);
    std::fflush(stdout);
}

}  // namespace

int main() {
    const char *mib_text = std::getenv("BENCH_PROCESS_MIB");
    const size_t mib = mib_text ? std::strtoul(mib_text, nullptr, 10) : 2048;
    measure("normal size");
    const size_t bytes = mib << 20;
    char *heap =
        static_cast<char *>(::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (heap == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    for (size_t i = 0; i < bytes; i += 4096) heap[i] = static_cast<char>(i);
    char label[64];
    std::snprintf(label, sizeof label, "%zu MiB written", mib);
    measure(label);
    ::munmap(heap, bytes);
    return 0;
}
