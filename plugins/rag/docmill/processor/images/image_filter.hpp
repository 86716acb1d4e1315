// The image quality filter: whether an image file carries enough information
// to be described and stored with its document. Size, resolution and aspect
// ratio are tested from the file and its header; contrast, grey levels and
// colours from every decoded pixel, unconverted, in one pass over the array.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/image_reader.hpp"

namespace docmill::images {

// The processor's image limits (fixed values; see ProcessorSnapshot).
struct FilterLimits {
    int64_t min_file_size_kb = 2;
    int64_t min_resolution = 100;
    double max_aspect_ratio = 20.0;
    double max_color_ratio = 0.98;
};

// Fixed thresholds of the pixel tests.
constexpr double GRAYSCALE_MIN_STD = 20;
constexpr int GRAY_LEVELS_MIN = 5;
constexpr double CHANNEL_MIN_STD = 10;
constexpr int QUANTISATION_STEP = 16;
constexpr int DISTINCT_COLOURS_MIN = 8;

// The outcome of one examination: `line` is the rejection message (logged as
// information) or, when `failed`, the error line; empty for an accepted image.
struct Examination {
    bool meaningful = false;
    bool failed = false;
    std::string line;
};

// The rejection message of the pixel tests for `img` (named `name` in the
// message), or nullopt when the pixels pass. A colour array of fewer than three
// channels that passes the tests of its existing channels throws common::Error
// naming the missing channel (nothing is read past the array).
std::optional<std::string> pixel_rejection(const common::image::RawImage &img, const std::string &name,
                                           const FilterLimits &limits);

// Runs every test on the file at `path`; never throws an ordinary error.
Examination examine_image(const std::string &path, const FilterLimits &limits = {});

// examine_image with its line written to the module's logger: a rejection
// through info, a failure through error. No Python is called.
bool is_meaningful_image(const std::string &path, const FilterLimits &limits = {});

}  // namespace docmill::images
