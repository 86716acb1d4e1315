// Reads picture files (PNG, JPEG, GIF, BMP, WebP, TIFF) through the system's
// image libraries: the header first (size, colour mode, format), checked against
// a pixel cap before any pixel is decoded, then the pixels either as 8-bit RGB
// (read_rgb) or as the file stores them (read_raw).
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
    std::string format;  // "PNG", "JPEG", "GIF", "BMP", "WEBP", "TIFF"
    // "P" (palette indices), "1" (bilevel), "L", "I;16" (16-bit grey), "LA",
    // "RGB", "RGBA", "CMYK"
    std::string mode;
    uint32_t width = 0, height = 0;
};

struct RgbImage {
    Header header;  // of the file as stored
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;  // width·height·3, row-major
};

// The pixels as decoded, unconverted: palette indices, bilevel values 0 and 1,
// grey, grey with alpha, RGB, RGBA or CMYK samples. 16-bit grey keeps its
// values (two bytes a sample, host order); 16-bit colour samples keep their
// high byte. `mode` may differ from the header's where the stored layout has no
// raw form here (an RLE palette BMP, a tiled or YCbCr TIFF come as RGB/RGBA).
struct RawImage {
    Header header;  // of the file as stored
    std::string mode;
    uint32_t width = 0, height = 0;
    int channels = 0;              // samples per pixel
    int bytes_per_sample = 1;      // 2 only for "I;16"
    std::vector<uint8_t> samples;  // width·height·channels samples, row-major

    size_t pixel_count() const { return size_t{width} * height; }
    const uint16_t *samples16() const { return reinterpret_cast<const uint16_t *>(samples.data()); }
};

// Header of the picture in `path`. Throws common::NotFoundError for a missing
// file, UnidentifiedImageError for bytes of no known format, OSError otherwise.
Header read_header(const std::string &path);

// The picture as RGB: palette and grey expanded, alpha dropped (not blended
// onto a background). Over-cap canvases throw ImageTooLargeError before any
// pixel is decoded; damaged pixel data throws OSError.
// TIFF files are refused (UnidentifiedImageError), as before TIFF was known.
RgbImage read_rgb(const std::string &path);

// The picture as stored (first frame of a GIF, first page of a TIFF). Over-cap
// canvases throw ImageTooLargeError before any pixel is decoded; damaged pixel
// data throws OSError.
RawImage read_raw(const std::string &path);

}  // namespace common::image
