// Timing and memory probe of the image quality filter, driven by run_bench.py.
//   bench_images_probe time <rounds> <file>...   decode alone and the whole filter,
//                                                 interleaved per round; JSON seconds
//   bench_images_probe peak <file>                one filter call in a fresh process;
//                                                 JSON resident kilobytes before and at peak

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/image_reader.hpp"
#include "plugins/rag/docmill/processor/images/image_filter.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A field of /proc/self/status in kilobytes. VmHWM, not getrusage: the latter
// keeps the high-water mark of the process image before exec (the Python driver).
long status_kb(const char *field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int time_files(int rounds, const std::vector<std::string> &files) {
    size_t sink = 0, accepted = 0;
    for (const auto &f : files) sink += common::image::read_raw(f).samples.size();  // warm-up
    std::vector<common::image::RawImage> decoded;
    for (const auto &f : files) decoded.push_back(common::image::read_raw(f));
    std::vector<double> decode, filter, stats;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        for (const auto &f : files) sink += common::image::read_raw(f).samples.size();
        decode.push_back(seconds_since(t0));
        t0 = std::chrono::steady_clock::now();
        accepted = 0;
        for (const auto &f : files) accepted += docmill::images::examine_image(f).meaningful;
        filter.push_back(seconds_since(t0));
        t0 = std::chrono::steady_clock::now();
        for (const auto &img : decoded) sink += docmill::images::pixel_rejection(img, "x", {}).has_value();
        stats.push_back(seconds_since(t0));
    }
    std::printf(
        "{\"decode_s\": %.6f, \"filter_s\": %.6f, \"stats_s\": %.6f, \"accepted\": %zu, \"files\": %zu, "
        "\"sink\": %zu}\n",
        median(decode), median(filter), median(stats), accepted, files.size(), sink % 7);
    return 0;
}

int peak(const std::string &file) {
    const common::image::Header h = common::image::read_header(file);
    const long before = status_kb("VmRSS:");
    const docmill::images::Examination e = docmill::images::examine_image(file);
    const long peak_kb = status_kb("VmHWM:");
    std::printf(
        "{\"before_kb\": %ld, \"peak_kb\": %ld, \"width\": %u, \"height\": %u, \"mode\": \"%s\", "
        "\"meaningful\": %s, \"failed\": %s}\n",
        before, peak_kb, h.width, h.height, h.mode.c_str(), e.meaningful ? "true" : "false",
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
