/*
 * Decides whether an image file is worth keeping, by tests that run from cheap to costly and stop
 * at the first rejection. examine_image checks file size, resolution and aspect ratio before it
 * decodes the pixels and hands them to pixel_rejection, which sends them to the grey or the colour
 * test. Both measure contrast as a standard deviation and count the distinct levels or colours;
 * the colour test also limits the share of the largest colour. A rejection travels up as a
 * finished log line, an error as an exception that examine_image turns into a failed result, and
 * is_meaningful_image logs either one.
 */
#include "plugins/rag/docmill/processor/images/image_filter.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::images {

namespace {

using common::image::RawImage;

// Rounds for the log lines; the tests compare the unrounded value, so a ratio of 0.904 is shown as
// 0.90 but judged as 0.904.
std::string fixed(double v, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

// Population standard deviation of integer samples from their histogram:
// exact sums of counts, then the squared deviations in double.
template <class Counts>
double histogram_std(const Counts &counts, uint64_t n) {
    // n must be the sum of all counts and not zero. Samples 0, 0, 4, 4 give total 8, mean 2,
    // squares 16 and a result of sqrt(16 / 4) = 2.
    uint64_t total = 0;
    for (size_t v = 0; v < counts.size(); ++v) total += counts[v] * v;
    const double mean = static_cast<double>(total) / static_cast<double>(n);
    double squares = 0;
    for (size_t v = 0; v < counts.size(); ++v) {
        if (!counts[v]) continue;
        const double d = static_cast<double>(v) - mean;
        squares += static_cast<double>(counts[v]) * d * d;
    }
    return std::sqrt(squares / static_cast<double>(n));
}

// Non-empty bins of the 256-bin histogram over [0, 256]: the last bin also
// holds 256; larger values fall outside.
size_t histogram_bins(const std::vector<uint64_t> &counts) {
    size_t bins = 0;
    // Stops before 255 because that bin is merged with 256 below; the size checks let an 8-bit
    // table of 256 entries pass through the same code.
    for (size_t v = 0; v < 255 && v < counts.size(); ++v) bins += counts[v] != 0;
    const uint64_t last = (counts.size() > 255 ? counts[255] : 0) + (counts.size() > 256 ? counts[256] : 0);
    return bins + (last != 0);
}

std::optional<std::string> grey_rejection(const RawImage &img, const std::string &name) {
    const uint64_t n = img.pixel_count();
    // One counter for each possible sample value, so a sample can index the table without a range
    // check.
    std::vector<uint64_t> counts(img.bytes_per_sample == 2 ? 65536 : 256, 0);
    if (img.bytes_per_sample == 2) {
        const uint16_t *s = img.samples16();
        for (uint64_t i = 0; i < n; ++i) ++counts[s[i]];
    } else {
        const uint8_t *s = img.samples.data();
        for (uint64_t i = 0; i < n; ++i) ++counts[s[i]];
    }
    const double std_dev = histogram_std(counts, n);
    if (std_dev < GRAYSCALE_MIN_STD)
        return "대비가 낮은 흑백 이미지 제외: " + name + " (표준편차: " + fixed(std_dev, 1) + ")";
    const size_t bins = histogram_bins(counts);
    if (bins < static_cast<size_t>(GRAY_LEVELS_MIN))
        return "단조로운 흑백 이미지 제외: " + name + " (사용된 픽셀 값: " + std::to_string(bins) + "개)";
    return std::nullopt;
}

// Population standard deviation from exact integer sums of the values and of
// their squares: n·Σv² − (Σv)² is formed exactly, so no cancellation is lost.
double moments_std(uint64_t sum, uint64_t squares, uint64_t n) {
    using u128 = unsigned __int128;
    // Samples 0, 0, 4, 4 give sum 8, squares 32 and spread 32 * 4 - 8 * 8 = 64, then sqrt(64 / 4 /
    // 4) = 2. The spread is never negative, so the unsigned subtraction cannot wrap.
    const u128 spread = u128{squares} * n - u128{sum} * sum;
    return std::sqrt(static_cast<double>(spread) / static_cast<double>(n) / static_cast<double>(n));
}

// One pass over the samples: the sums and squares of the first three channels
// and the pixel count of every quantised colour (a table of 16^C entries).
// Runs of equal colours hit one counter, so four tables take turns and are
// added up after the pass.
template <int C>
void colour_pass(const uint8_t *s, uint64_t n, uint64_t (&sum)[3], uint64_t (&squares)[3],
                 std::vector<uint32_t> &colours) {
    constexpr size_t TABLE = size_t{1} << (4 * C);
    std::vector<uint32_t> lanes(4 * TABLE, 0);
    uint32_t *const table = lanes.data();
    // 32-bit partial sums: a block of 65,536 pixels cannot overflow them.
    constexpr uint64_t BLOCK = 65536;
    // At the largest sample value a block adds 65,536 * 255 * 255 = 4,261,478,400 to a sum of
    // squares, just under the 32-bit limit of 4,294,967,295; a larger BLOCK would need wider sums.
    for (uint64_t begin = 0; begin < n; begin += BLOCK) {
        const uint64_t end = std::min(n, begin + BLOCK);
        uint32_t s0 = 0, s1 = 0, s2 = 0, q0 = 0, q1 = 0, q2 = 0;
        const uint8_t *p = s + begin * C;
        for (uint64_t i = begin; i < end; ++i, p += C) {
            const uint32_t v0 = p[0], v1 = p[1];
            // The key keeps the top four bits of each channel, the first channel lowest: (200,
            // 100, 50) becomes 12, 6, 3 and so 12 + 6 * 16 + 3 * 256 = 876.
            uint32_t key = (v0 >> 4) | ((v1 >> 4) << 4);
            s0 += v0, q0 += v0 * v0, s1 += v1, q1 += v1 * v1;
            if constexpr (C >= 3) {
                const uint32_t v2 = p[2];
                key |= (v2 >> 4) << 8;
                s2 += v2, q2 += v2 * v2;
            }
            // The fourth channel takes part in the colour key but not in the sums, so it can
            // separate colours without adding to the contrast.
            if constexpr (C == 4) key |= uint32_t{p[3] >> 4} << 12;
            // The low two bits of the pixel index pick the table: with three channels, pixel 5 and
            // key 876 hit entry 1 * 4096 + 876 = 4972.
            ++table[(i & 3) * TABLE + key];
        }
        sum[0] += s0, sum[1] += s1, sum[2] += s2;
        squares[0] += q0, squares[1] += q1, squares[2] += q2;
    }
    for (size_t k = 0; k < TABLE; ++k)
        colours[k] = lanes[k] + lanes[TABLE + k] + lanes[2 * TABLE + k] + lanes[3 * TABLE + k];
}

std::optional<std::string> colour_rejection(const RawImage &img, const std::string &name, const FilterLimits &limits) {
    const int C = img.channels;
    // Must precede the table allocation and the passes below, which rely on one byte per sample
    // and two to four channels.
    if (img.bytes_per_sample != 1 || C < 2 || C > 4)
        throw common::ValueError("unsupported pixel layout (" + std::to_string(C) + " channels)");
    const uint64_t n = img.pixel_count();
    uint64_t sum[3] = {0, 0, 0}, squares[3] = {0, 0, 0};
    // Has to match TABLE in colour_pass, which writes that many entries without checking the size.
    std::vector<uint32_t> colours(size_t{1} << (4 * C), 0);
    if (C == 2) colour_pass<2>(img.samples.data(), n, sum, squares, colours);
    if (C == 3) colour_pass<3>(img.samples.data(), n, sum, squares, colours);
    if (C == 4) colour_pass<4>(img.samples.data(), n, sum, squares, colours);
    for (int channel = 0; channel < 3; ++channel) {
        // Grey with alpha has no third channel: the test stops there as an
        // indexing error, never reading past the array.
        if (channel >= C)
            throw common::Error("index " + std::to_string(channel) + " is out of bounds for axis 2 with size " +
                                std::to_string(C));
        const double channel_std = moments_std(sum[channel], squares[channel], n);
        if (channel_std < CHANNEL_MIN_STD)
            return "채널 " + std::to_string(channel) + "의 대비가 낮은 컬러 이미지 제외: " + name +
                   " (표준편차: " + fixed(channel_std, 1) + ")";
    }
    // Colours here are the quantised ones: channel values 200 and 207 both reduce to 12 and count
    // as one, while 208 starts the next step.
    size_t distinct = 0;
    uint32_t largest = 0;
    for (uint32_t c : colours) {
        distinct += c != 0;
        largest = std::max(largest, c);
    }
    if (distinct < static_cast<size_t>(DISTINCT_COLOURS_MIN))
        return "단조로운 컬러 이미지 제외: " + name + " (사용된 색상: " + std::to_string(distinct) + "개)";
    // The limit itself still passes: 900 of 1000 pixels in one colour give 0.9, rejected when
    // max_color_ratio is below that.
    const double ratio = static_cast<double>(largest) / static_cast<double>(n);
    if (ratio > limits.max_color_ratio) return "단일 색상 비율 높음 제외: " + name + " (비율: " + fixed(ratio, 2) + ")";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> pixel_rejection(const RawImage &img, const std::string &name, const FilterLimits &limits) {
    // Both tests divide by the pixel count, so an empty image has to stop here.
    if (img.pixel_count() == 0) throw common::ValueError("image has no pixels");
    const bool grey = img.channels == 1 || img.mode == "L" || img.mode == "1";
    return grey ? grey_rejection(img, name) : colour_rejection(img, name, limits);
}

Examination examine_image(const std::string &path, const FilterLimits &limits) {
    Examination out;
    try {
        const std::string name = common::paths::basename(path);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            // errno is copied first, since building the message may call functions that change it.
            const int err = errno;
            if (err == ENOENT || err == ENOTDIR) throw common::NotFoundError(common::errno_message(err, path));
            throw common::OSError(common::errno_message(err, path));
        }
        const auto file_size = static_cast<uint64_t>(st.st_size);
        // A file of exactly the minimum passes. With a minimum of 5, 5120 bytes are enough, while
        // 5119 are rejected and shown as 5.0KB.
        if (file_size < static_cast<uint64_t>(limits.min_file_size_kb) * 1024) {
            out.line = "작은 이미지 제외: " + name + " (" + fixed(static_cast<double>(file_size) / 1024, 1) + "KB)";
            return out;
        }
        const common::image::Header h = common::image::read_header(path);
        const std::string size = std::to_string(h.width) + "x" + std::to_string(h.height);
        if (h.width < limits.min_resolution || h.height < limits.min_resolution) {
            out.line = "작은 해상도 제외: " + name + " (" + size + ")";
            return out;
        }
        // Longer side over shorter, so 1000x200 and 200x1000 both give 5.0. With a positive
        // min_resolution the test above has already turned away a zero side.
        const double aspect_ratio =
            static_cast<double>(std::max(h.width, h.height)) / static_cast<double>(std::min(h.width, h.height));
        if (aspect_ratio > limits.max_aspect_ratio) {
            out.line = "비정상 종횡비 제외: " + name + " (" + size + ", 비율:" + fixed(aspect_ratio, 1) + ")";
            return out;
        }
        // The pixels are decoded last, so the earlier rejections never pay for it.
        const RawImage img = common::image::read_raw(path);
        if (auto rejected = pixel_rejection(img, name, limits)) {
            out.line = std::move(*rejected);
            return out;
        }
        out.meaningful = true;
    } catch (const std::exception &e) {
        // Replaces the whole result, so nothing set before the exception survives.
        out = Examination{false, true, std::string("이미지 품질 검사 중 오류 발생: ") + e.what()};
    }
    return out;
}

// An image that could not be examined counts as not meaningful, like a rejected one; the
// difference shows in the log level.
bool is_meaningful_image(const std::string &path, const FilterLimits &limits) {
    const Examination e = examine_image(path, limits);
    if (e.failed) {
        logger().error(e.line);
    } else if (!e.meaningful) {
        logger().info(e.line);
    }
    return e.meaningful;
}

}  // namespace docmill::images
