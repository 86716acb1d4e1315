// Reads picture files (PNG, JPEG, GIF, BMP, WebP) through the system's image
// libraries: the header first (size, colour mode, format), checked against a
// pixel cap before any pixel is decoded, then the pixels as 8-bit RGB.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/errors.hpp"

namespace common::image {

// Largest canvas decoded (about 90 million pixels): a small file may declare a
// huge canvas, and decoding it would take gigabytes.
constexpr uint64_t MAX_IMAGE_PIXELS = 89'478'485;

// Largest file read into memory.
constexpr uint64_t MAX_IMAGE_FILE_BYTES = uint64_t{512} << 20;

// The bytes are no picture of a format this reader knows.
struct UnidentifiedImageError : OSError {
    using OSError::OSError;
};
// The header declares more pixels than MAX_IMAGE_PIXELS.
struct ImageTooLargeError : OSError {
    using OSError::OSError;
};

struct Header {
    std::string format;  // "PNG", "JPEG", "GIF", "BMP", "WEBP"
    std::string mode;    // "RGB", "RGBA", "L", "LA", "P", "CMYK"
    uint32_t width = 0, height = 0;
};

struct RgbImage {
    Header header;  // of the file as stored
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;  // width·height·3, row-major
};

// Header of the picture in `path`. Throws common::NotFoundError for a missing
// file, UnidentifiedImageError for bytes of no known format, OSError otherwise.
Header read_header(const std::string &path);

// The picture as RGB: palette and grey expanded, alpha dropped (not blended
// onto a background). Over-cap canvases throw ImageTooLargeError before any
// pixel is decoded; damaged pixel data throws OSError.
RgbImage read_rgb(const std::string &path);

}  // namespace common::image
