// Timing and memory probe of the image quality filter, driven by run_bench.py.
//   bench_images_probe time <rounds> <file>...   decode alone and the whole filter,
//                                                 interleaved per round; JSON seconds
//   bench_images_probe peak <file>                one filter call in a fresh process;
//                                                 JSON resident kilobytes before and at peak
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/image_reader.hpp"
#include "plugins/rag/docmill/processor/images/image_filter.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

long resident_kb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int time_files(int rounds, const std::vector<std::string> &files) {
    size_t sink = 0, accepted = 0;
    for (const auto &f : files) sink += common::image::read_raw(f).samples.size();  // warm-up
    std::vector<double> decode, filter;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        for (const auto &f : files) sink += common::image::read_raw(f).samples.size();
        decode.push_back(seconds_since(t0));
        t0 = std::chrono::steady_clock::now();
        accepted = 0;
        for (const auto &f : files) accepted += docmill::images::examine_image(f).meaningful;
        filter.push_back(seconds_since(t0));
    }
    std::printf("{\"decode_s\": %.6f, \"filter_s\": %.6f, \"accepted\": %zu, \"files\": %zu, \"sink\": %zu}\n",
                median(decode), median(filter), accepted, files.size(), sink % 7);
    return 0;
}

int peak(const std::string &file) {
    const common::image::Header h = common::image::read_header(file);
    const long before = resident_kb();
    const docmill::images::Examination e = docmill::images::examine_image(file);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf(
        "{\"before_kb\": %ld, \"peak_kb\": %ld, \"width\": %u, \"height\": %u, \"mode\": \"%s\", "
        "\"meaningful\": %s, \"failed\": %s}\n",
        before, ru.ru_maxrss, h.width, h.height, h.mode.c_str(), e.meaningful ? "true" : "false",
        e.failed ? "true" : "false");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "time" && argc > 3)
        return time_files(std::atoi(argv[2]), std::vector<std::string>(argv + 3, argv + argc));
    if (what == "peak" && argc == 3) return peak(argv[2]);
    std::fprintf(stderr, "usage: bench_images_probe time <rounds> <file>... | peak <file>\n");
    return 2;
}
