/*
 * Identifies an image file by its leading bytes and decodes it with the library for that format,
 * either to plain 8-bit RGB or to samples close to how they are stored. The file is read into
 * memory once; sniff() picks the format, the format's header function reads mode and size, and
 * check_canvas() bounds the size before a pixel decoder allocates its output. The decoders rely on
 * that order, because they size their buffers from the checked width and height. Errors from the C
 * libraries, whether they arrive by longjmp, return code or handler, are turned into exceptions
 * that carry the path.
 */
#include "common/image_reader.hpp"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>

#include "common/whole_file.hpp"

#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

namespace common::image {
namespace {

// The file's bytes, seen by the decoders as unsigned.
using Bytes = std::span<const uint8_t>;

// The size cap goes into the read itself, so an oversized file comes back as EFBIG and gets its
// own message. ENOTDIR counts as not found, because a path that runs through a plain file cannot
// name an existing one.
std::string read_file(const std::string &path) {
    int err = 0;
    auto data = whole_file::try_read(path, &err, {MAX_IMAGE_FILE_BYTES});
    if (data) return std::move(*data);
    if (err == EFBIG) throw OSError("image file too large: " + path);
    if (err == ENOENT || err == ENOTDIR) throw NotFoundError(errno_message(err, path));
    throw_os_error(err, path);
}

// The result only points into `data`, so the string must outlive every use of the span.
Bytes bytes_of(const std::string &data) { return {reinterpret_cast<const uint8_t *>(data.data()), data.size()}; }

// Returns the format name, or an empty string when no signature matches, which header_of() turns
// into UnidentifiedImageError. Only the bytes count; the file name's extension is not looked at.
std::string sniff(Bytes d) {
    // The length is passed explicitly because some signatures contain a zero byte, where strlen
    // would stop early. The size test comes before memcmp, so a file shorter than the signature is
    // simply no match.
    auto starts = [&](const char *sig, size_t n, size_t at = 0) {
        return d.size() >= at + n && std::memcmp(d.data() + at, sig, n) == 0;
    };
    if (starts("\x89PNG\r\n\x1a\n", 8)) return "PNG";
    if (starts("\xFF\xD8\xFF", 3)) return "JPEG";
    if (starts("GIF87a", 6) || starts("GIF89a", 6)) return "GIF";
    if (starts("BM", 2)) return "BMP";
    // RIFF is a container shared with other formats. Bytes 4 to 7 hold its length, so the name
    // that settles the matter starts at byte 8.
    if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return "WEBP";
    // Little-endian and big-endian byte order, each for classic TIFF (42, the '*') and BigTIFF
    // (43, the '+').
    if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4)) return "TIFF";
    return {};
}

// The caller guarantees four readable bytes. Each byte is widened to unsigned before its shift,
// since shifting a promoted int by 24 could run into the sign bit.
uint32_t be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Must run before any pixel buffer is sized. The product is taken in 64 bits: 65536 x 65536 would
// wrap to 0 in 32 bits and pass the limit.
void check_canvas(const Header &h, const std::string &path) {
    if (h.width == 0 || h.height == 0) throw OSError("image file is damaged (empty canvas): " + path);
    const uint64_t pixels = uint64_t{h.width} * h.height;
    if (pixels > MAX_IMAGE_PIXELS)
        throw ImageTooLargeError("image size (" + std::to_string(pixels) + " pixels) exceeds the limit of " +
                                 std::to_string(MAX_IMAGE_PIXELS) + " pixels: " + path);
}

// --- PNG ----------------------------------------------------------------------

Header png_header(Bytes d, const std::string &path) {
    // 33 bytes are the signature (8) plus the whole IHDR chunk: length (4), name (4), data (13)
    // and checksum (4). That puts the name at 12, width at 16, height at 20, depth at 24 and
    // colour type at 25, so the fixed offsets below are all in range.
    if (d.size() < 33 || std::memcmp(d.data() + 12, "IHDR", 4) != 0)
        throw OSError("image file is damaged (no PNG header): " + path);
    Header h{"PNG", "", be32(d.data() + 16), be32(d.data() + 20)};
    const int depth = d[24], type = d[25];
    switch (type) {
        case 0:
            // Only grey has modes that depend on the depth: 1 bit gives "1", 16 bits "I;16", and
            // 2, 4 or 8 bits "L". These must match what png_decode() delivers in raw mode, because
            // png_raw() keeps the mode set here.
            h.mode = depth == 1 ? "1" : depth == 16 ? "I;16" : "L";
            break;
        case 2:
            h.mode = "RGB";
            break;
        case 3:
            h.mode = "P";
            break;
        case 4:
            h.mode = "LA";
            break;
        case 6:
            h.mode = "RGBA";
            break;
        default:
            throw OSError("image file is damaged (PNG colour type " + std::to_string(type) + "): " + path);
    }
    return h;
}

// Read cursor over the file's bytes; `at` never exceeds `size`, which keeps the subtraction in
// png_read_mem() from wrapping.
struct PngSource {
    const uint8_t *data;
    size_t size, at;
};

// Filled by png_decode() and read by its callers. An empty `message` after a failure means libpng
// gave no text, and the callers then put "PNG" in its place.
struct PngState {
    std::vector<uint8_t> raw;
    std::vector<png_bytep> rows;
    int channels = 0;
    int bytes_per_sample = 1;
    char message[256] = {0};
};

void png_read_mem(png_structp png, png_bytep out, png_size_t n) {
    auto *src = static_cast<PngSource *>(png_get_io_ptr(png));
    // Compares with what is left instead of adding `n` to `at`, so a huge `n` cannot overflow.
    // png_error() does not return, so the copy below runs only when all bytes are there.
    if (src->size - src->at < n) png_error(png, "image file is truncated");
    std::memcpy(out, src->data + src->at, n);
    src->at += n;
}

// Replaces libpng's default handler, which would print to stderr. The text is copied before the
// jump, and the jump lands in the setjmp of png_decode(); an error handler must not return to
// libpng.
void png_fail(png_structp png, png_const_charp msg) {
    auto *st = static_cast<PngState *>(png_get_error_ptr(png));
    std::snprintf(st->message, sizeof st->message, "%s", msg);
    png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

// libpng reports errors by longjmp: this frame holds nothing that needs a
// destructor, and the state it fills lives in the caller.
// `raw` keeps the samples as stored: palette indices, bilevel 0/1, 16-bit grey;
// otherwise palette and low-depth grey are expanded to 8 bits.
bool png_decode(PngSource *src, PngState *st, uint32_t width, uint32_t height, bool raw = false) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, st, png_fail, png_quiet);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    // `info` is tested first, so a failed allocation takes the same clean-up path as a later
    // error. From here on every libpng error comes back to this line with a non-zero value.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        return false;
    }
    // Caps the image at the size the output was checked for, so libpng refuses a larger one.
    png_set_user_limits(png, width, height);
    png_set_read_fn(png, src, png_read_mem);
    png_read_info(png, info);
    const int type = png_get_color_type(png, info), depth = png_get_bit_depth(png, info);
    if (!raw) {
        // The RGB route needs 8-bit samples: palette entries become colours, and low-depth grey is
        // scaled to the full range, so a 2-bit 1 becomes 85.
        png_set_palette_to_rgb(png);
        png_set_expand_gray_1_2_4_to_8(png);
    } else if (type == PNG_COLOR_TYPE_PALETTE || (type == PNG_COLOR_TYPE_GRAY && depth == 1)) {
        png_set_packing(png);  // one index or bilevel value a byte, unscaled
    } else if (type == PNG_COLOR_TYPE_GRAY && depth < 8) {
        png_set_expand_gray_1_2_4_to_8(png);
    }
    if (raw && type == PNG_COLOR_TYPE_GRAY && depth == 16) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        png_set_swap(png);  // the file is big-endian; samples are kept in host order
#endif
        st->bytes_per_sample = 2;
    } else {
        // The high byte of 16-bit samples, as 8-bit readers take it.
        png_set_strip_16(png);
    }
    png_set_interlace_handling(png);
    // All transforms have to be chosen before this call, which recomputes the row layout from
    // them. The channel count and row size read next therefore describe the output rows and not
    // the file's.
    png_read_update_info(png, info);
    st->channels = png_get_channels(png, info);
    const size_t rowbytes = png_get_rowbytes(png, info);
    // Ensures rows are tightly packed before the buffer is sized and indexed on that basis. An RGB
    // image 100 pixels wide at 8 bits must give exactly 300 bytes a row.
    if (rowbytes != size_t{width} * static_cast<size_t>(st->channels * st->bytes_per_sample))
        png_error(png, "unexpected PNG row layout");
    st->raw.resize(rowbytes * height);
    st->rows.resize(height);
    // png_read_image() takes one pointer per row and fills an interlaced image in several passes
    // over the same rows, so all the rows have to exist at once.
    for (uint32_t y = 0; y < height; ++y) st->rows[y] = st->raw.data() + rowbytes * y;
    png_read_image(png, st->rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// Grey, grey+alpha, RGB or RGBA samples to RGB; alpha is dropped.
void to_rgb(const uint8_t *in, int channels, size_t pixels, uint8_t *out) {
    for (size_t i = 0; i < pixels; ++i, in += channels, out += 3) {
        if (channels <= 2) {
            out[0] = out[1] = out[2] = in[0];
        } else {
            out[0] = in[0], out[1] = in[1], out[2] = in[2];
        }
    }
}

// Decodes into a temporary buffer with libpng's own channel count (1 to 4) and then converts, so
// for a moment both the decoded samples and the RGB output are in memory.
void png_pixels(Bytes d, RgbImage &img, const std::string &path) {
    PngSource src{d.data(), d.size(), 0};
    PngState st;
    if (!png_decode(&src, &st, img.width, img.height))
        throw OSError(std::string("image file is damaged (") + (st.message[0] ? st.message : "PNG") + "): " + path);
    img.pixels.resize(size_t{img.width} * img.height * 3);
    to_rgb(st.raw.data(), st.channels, size_t{img.width} * img.height, img.pixels.data());
}

// --- JPEG ---------------------------------------------------------------------

struct JpegError {
    // Must stay the first member: libjpeg keeps a pointer to `mgr`, and jpeg_fail() casts that
    // pointer back to the enclosing JpegError.
    jpeg_error_mgr mgr;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {0};
};

// libjpeg's default handler ends the process. This one formats the message into the JpegError and
// jumps back into jpeg_run(), so it never returns to the library.
void jpeg_fail(j_common_ptr cinfo) {
    auto *err = reinterpret_cast<JpegError *>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    longjmp(err->jump, 1);
}

// Warnings and trace messages are dropped without being counted, so a stream from which libjpeg
// can recover still decodes as a success.
void jpeg_quiet(j_common_ptr, int) {}

// Carries both the request and the result of jpeg_run(). The caller sets `out`, `max_pixels` and
// `raw`; the run fills in the rest. It lives in the caller's frame, so its contents survive a
// longjmp.
struct JpegState {
    JpegError err;
    uint32_t width = 0, height = 0;
    J_COLOR_SPACE space = JCS_UNKNOWN;
    std::vector<uint8_t> *out = nullptr;  // null: header only
    uint64_t max_pixels = 0;
    bool too_large = false;
    bool raw = false;  // samples as stored: grey, RGB or CMYK
    int components = 0;
};

// Decodes every scanline as stored (grey, RGB or CMYK). CMYK samples are
// written inverted by the common encoders (the Adobe convention), so they are
// turned back to ink amounts here. Runs under jpeg_run's setjmp.
bool jpeg_raw_scan(jpeg_decompress_struct &cinfo, JpegState *st) {
    const J_COLOR_SPACE in = cinfo.jpeg_color_space;
    const bool cmyk = in == JCS_CMYK || in == JCS_YCCK;
    const bool inverted = cmyk && cinfo.saw_Adobe_marker;
    // Asks for the stored colour model where the API can express it. YCCK is converted to CMYK and
    // YCbCr to RGB, so the result has 1, 4 or 3 components.
    cinfo.out_color_space = in == JCS_GRAYSCALE ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    const size_t w = cinfo.output_width, comps = static_cast<size_t>(cinfo.output_components);
    st->components = static_cast<int>(comps);
    // Sized only after jpeg_start_decompress(), which settles the output width, height and
    // component count.
    st->out->resize(w * cinfo.output_height * comps);
    uint8_t *base = st->out->data();
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = base + size_t{cinfo.output_scanline} * w * comps;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    // Done after the decoder is gone, since it touches only the caller's buffer. With an Adobe
    // marker a stored 255 means no ink and becomes 0; without the marker the samples stay as they
    // are.
    if (inverted)
        for (uint8_t &v : *st->out) v = static_cast<uint8_t>(255 - v);
    return true;
}

// Has three outcomes: false with a message for a decode error, true with `too_large` set when
// pixels were wanted but the size was refused, and plain true for success. Callers that want
// pixels must test both the result and `too_large`. The decoder object is destroyed on each path.
bool jpeg_run(Bytes d, JpegState *st) {
    jpeg_decompress_struct cinfo;
    cinfo.err = jpeg_std_error(&st->err.mgr);
    st->err.mgr.error_exit = jpeg_fail;
    st->err.mgr.emit_message = jpeg_quiet;
    // Set before the decoder is created, so errors from creation on land here. Results are written
    // through `st` and not kept in locals, whose values after a longjmp are not reliable.
    if (setjmp(st->err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, d.data(), static_cast<unsigned long>(d.size()));
    jpeg_read_header(&cinfo, TRUE);
    st->width = cinfo.image_width;
    st->height = cinfo.image_height;
    st->space = cinfo.jpeg_color_space;
    // A header-only call ends here, as does one with an empty or oversized canvas. The size is
    // tested again because this value comes from libjpeg's own parse, and `out` is about to be
    // resized from it.
    if (!st->out || uint64_t{st->width} * st->height > st->max_pixels || st->width == 0 || st->height == 0) {
        st->too_large = st->out != nullptr;
        jpeg_destroy_decompress(&cinfo);
        return true;
    }
    const bool grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
    if (st->raw) return jpeg_raw_scan(cinfo, st);
    // libjpeg does not convert CMYK to RGB, so the RGB route refuses it with its own text. The raw
    // route has already branched off above and does accept it.
    if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
        std::snprintf(st->err.message, sizeof st->err.message, "CMYK JPEG images are not supported");
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    cinfo.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    const size_t w = cinfo.output_width, comps = static_cast<size_t>(cinfo.output_components);
    st->out->resize(w * cinfo.output_height * 3);
    uint8_t *base = st->out->data();
    while (cinfo.output_scanline < cinfo.output_height) {
        uint8_t *row = base + size_t{cinfo.output_scanline} * w * 3;
        // Grey rows are read into the row's end and spread out in place.
        JSAMPROW target = comps == 3 ? row : row + w * 2;
        jpeg_read_scanlines(&cinfo, &target, 1);
        // Works in place because writing never overtakes reading. For a width of 4 the grey bytes
        // sit at 8 to 11: pixel 2 writes 6 to 8 and reads 10, and pixel 3 writes 9 to 11 after
        // reading 11.
        if (comps == 1)
            for (size_t x = 0; x < w; ++x) row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = target[x];
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// Leaves `out` null, so jpeg_run() stops after the header and no scanline is decoded.
Header jpeg_header(Bytes d, const std::string &path) {
    JpegState st;
    if (!jpeg_run(d, &st)) throw OSError(std::string("image file is damaged (") + st.err.message + "): " + path);
    Header h{"JPEG", "RGB", st.width, st.height};
    if (st.space == JCS_GRAYSCALE) h.mode = "L";
    if (st.space == JCS_CMYK || st.space == JCS_YCCK) h.mode = "CMYK";
    return h;
}

void jpeg_pixels(Bytes d, RgbImage &img, const std::string &path) {
    JpegState st;
    st.out = &img.pixels;
    st.max_pixels = MAX_IMAGE_PIXELS;
    if (!jpeg_run(d, &st) || st.too_large)
        throw OSError(std::string("image file is damaged (") + st.err.message + "): " + path);
}

// --- GIF ----------------------------------------------------------------------

struct GifSource {
    const uint8_t *data;
    size_t size, at;
};

// Returns fewer than `n` bytes at the end of the data; giflib treats such a short read as an
// error, which the callers turn into an exception.
int gif_read_mem(GifFileType *gif, GifByteType *out, int n) {
    auto *src = static_cast<GifSource *>(gif->UserData);
    const size_t k = std::min(static_cast<size_t>(n), src->size - src->at);
    std::memcpy(out, src->data + src->at, k);
    src->at += k;
    return static_cast<int>(k);
}

// Lets a GifPtr close the decoder on every exit, including the throws in gif_first_frame(). The
// close error is ignored, since nothing was written.
struct GifCloser {
    void operator()(GifFileType *g) const {
        int err = 0;
        DGifCloseFile(g, &err);
    }
};
using GifPtr = std::unique_ptr<GifFileType, GifCloser>;

// The decoder keeps the address of `src`, so `src` must outlive the returned pointer. Callers
// declare it first, which makes it the last to be destroyed.
GifPtr gif_open(GifSource &src, const std::string &path) {
    int err = 0;
    GifFileType *g = DGifOpen(&src, gif_read_mem, &err);
    if (!g) throw OSError(std::string("image file is damaged (") + GifErrorString(err) + "): " + path);
    return GifPtr(g);
}

Header gif_header(Bytes d, const std::string &path) {
    GifSource src{d.data(), d.size(), 0};
    GifPtr g = gif_open(src, path);
    // giflib holds the screen size as signed ints. A negative value is clamped to 0, which
    // check_canvas() then rejects as an empty canvas.
    return Header{"GIF", "P", static_cast<uint32_t>(std::max(0, g->SWidth)),
                  static_cast<uint32_t>(std::max(0, g->SHeight))};
}

// The first frame on the logical screen as palette indices, with the colour
// table that applies to it; what the frame leaves uncovered shows the
// background colour.
struct GifFrame {
    std::vector<uint8_t> index;
    std::vector<GifColorType> colours;
    // -1 means no transparent colour: it can never equal a pixel, whose index is 0 to 255.
    int transparent = -1;
};

// Walks the records up to the first image and ignores those after it. Extensions before the image
// are read because one of them may name its transparent index. The frame may be smaller than the W
// x H screen or stick out of it, so each pixel is clipped to the screen.
GifFrame gif_first_frame(Bytes d, size_t W, size_t H, const std::string &path) {
    GifSource src{d.data(), d.size(), 0};
    GifPtr g = gif_open(src, path);
    auto damaged = [&](const char *what) {
        return OSError(std::string("image file is damaged (") + what + "): " + path);
    };
    GifFrame frame;
    frame.index.assign(W * H, static_cast<uint8_t>(g->SBackGroundColor));
    bool framed = false;
    while (!framed) {
        GifRecordType type;
        if (DGifGetRecordType(g.get(), &type) == GIF_ERROR) throw damaged(GifErrorString(g->Error));
        if (type == TERMINATE_RECORD_TYPE) break;
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType *ext = nullptr;
            if (DGifGetExtension(g.get(), &code, &ext) == GIF_ERROR) throw damaged(GifErrorString(g->Error));
            while (ext) {
                // ext[0] is the block's length, so it is checked before the bytes behind it are
                // used. Bit 0 of ext[1] says whether the transparent index in ext[4] applies.
                if (code == GRAPHICS_EXT_FUNC_CODE && ext[0] >= 4 && (ext[1] & 1)) frame.transparent = ext[4];
                if (DGifGetExtensionNext(g.get(), &ext) == GIF_ERROR) throw damaged(GifErrorString(g->Error));
            }
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(g.get()) == GIF_ERROR) throw damaged(GifErrorString(g->Error));
        const GifImageDesc &desc = g->Image;
        if (desc.Left < 0 || desc.Top < 0 || desc.Width <= 0 || desc.Height <= 0 ||
            uint64_t(desc.Width) * uint64_t(desc.Height) > MAX_IMAGE_PIXELS)
            throw damaged("bad frame size");
        std::vector<GifPixelType> line(static_cast<size_t>(desc.Width));
        std::vector<int> order;
        if (desc.Interlace) {
            // Interlaced rows arrive in four passes: from 0 and from 4 in steps of 8, from 2 in
            // steps of 4, from 1 in steps of 2. For a height of 10 the order is 0, 8, 4, 2, 6, 1,
            // 3, 5, 7, 9.
            for (int start : {0, 4, 2, 1})
                for (int y = start; y < desc.Height; y += (start == 0 ? 8 : start * 2)) order.push_back(y);
        } else {
            for (int y = 0; y < desc.Height; ++y) order.push_back(y);
        }
        for (int y : order) {
            if (DGifGetLine(g.get(), line.data(), desc.Width) == GIF_ERROR) throw damaged(GifErrorString(g->Error));
            const size_t Y = static_cast<size_t>(desc.Top + y);
            // The row has already been read at this point. Rows below the screen must still be
            // decoded, because the compressed data is one continuous stream and a later interlaced
            // row may be visible.
            if (Y >= H) continue;
            for (int x = 0; x < desc.Width; ++x) {
                const size_t X = static_cast<size_t>(desc.Left + x);
                // A transparent pixel is skipped, which leaves the background index from the
                // initial fill in place.
                if (X < W && line[static_cast<size_t>(x)] != frame.transparent)
                    frame.index[Y * W + X] = line[static_cast<size_t>(x)];
            }
        }
        framed = true;
    }
    if (!framed) throw damaged("no image frame");
    // A frame's own colour table takes precedence over the file's global one. The colours are
    // copied because both tables belong to the decoder, which is closed on return.
    const ColorMapObject *map = g->Image.ColorMap ? g->Image.ColorMap : g->SColorMap;
    if (map) frame.colours.assign(map->Colors, map->Colors + std::max(0, map->ColorCount));
    return frame;
}

void gif_pixels(Bytes d, RgbImage &img, const std::string &path) {
    const size_t W = img.width, H = img.height;
    const GifFrame frame = gif_first_frame(d, W, H, path);
    img.pixels.resize(W * H * 3);
    for (size_t i = 0; i < W * H; ++i) {
        GifColorType c{0, 0, 0};
        // An index beyond the colour table, or any index when there is no table, shows as black.
        if (frame.index[i] < frame.colours.size()) c = frame.colours[frame.index[i]];
        img.pixels[3 * i] = c.Red, img.pixels[3 * i + 1] = c.Green, img.pixels[3 * i + 2] = c.Blue;
    }
}

// --- BMP ----------------------------------------------------------------------

Header bmp_header(Bytes d, const std::string &path) {
    int w = 0, h = 0, comp = 0;
    // stb takes the length as an int, so a larger file is refused before the cast. Later BMP code
    // casts the size again and relies on this test.
    if (d.size() > INT32_MAX || !stbi_info_from_memory(d.data(), static_cast<int>(d.size()), &w, &h, &comp))
        throw OSError("image file is damaged (BMP header): " + path);
    Header hd{"BMP", comp == 4 ? "RGBA" : "RGB", static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
    if (d.size() >= 30 && d[28] <= 8 && d[28] > 0) hd.mode = "P";
    return hd;
}

// Does no bounds check: the caller must know that at + 4 bytes exist. The callers test for 34
// bytes, which covers the last field they read, at 30 to 33.
uint32_t le32_at(Bytes d, size_t at) {
    return uint32_t{d[at]} | (uint32_t{d[at + 1]} << 8) | (uint32_t{d[at + 2]} << 16) | (uint32_t{d[at + 3]} << 24);
}

void bmp_pixels(Bytes d, RgbImage &img, const std::string &path) {
    // The decoder reads past a short file as zeros: an uncompressed bitmap
    // whose rows run past the end is refused as truncated instead.
    if (d.size() >= 34 && le32_at(d, 14) >= 40) {
        const uint32_t offset = le32_at(d, 10), bits = uint32_t{d[28]} | (uint32_t{d[29]} << 8);
        const uint32_t compression = le32_at(d, 30);
        if ((compression == 0 || compression == 3) && bits > 0) {
            // Rows are padded to whole 4-byte units. At 24 bits and a width of 5, 120 bits round
            // up to 128, so the stride is 16 bytes. The arithmetic is in 64 bits so that the
            // comparison with the file size cannot wrap.
            const uint64_t stride = (uint64_t{img.width} * bits + 31) / 32 * 4;
            if (uint64_t{offset} + stride * img.height > d.size()) throw OSError("image file is truncated: " + path);
        }
    }
    int w = 0, h = 0, comp = 0;
    stbi_uc *px = stbi_load_from_memory(d.data(), static_cast<int>(d.size()), &w, &h, &comp, 3);
    if (!px) throw OSError(std::string("image file is damaged (") + stbi_failure_reason() + "): " + path);
    // Hands the stb buffer to an owner at once, so the size check below can throw without leaking
    // it.
    std::unique_ptr<stbi_uc, void (*)(void *)> own(px, stbi_image_free);
    // The copy below trusts the header's size, so it must agree with what the decoder actually
    // produced.
    if (static_cast<uint32_t>(w) != img.width || static_cast<uint32_t>(h) != img.height)
        throw OSError("image file is damaged (BMP size): " + path);
    img.pixels.assign(px, px + size_t{img.width} * img.height * 3);
}

// --- WebP ---------------------------------------------------------------------

Header webp_header(Bytes d, const std::string &path) {
    WebPBitstreamFeatures f;
    if (WebPGetFeatures(d.data(), d.size(), &f) != VP8_STATUS_OK)
        throw OSError("image file is damaged (WebP header): " + path);
    return Header{"WEBP", f.has_alpha ? "RGBA" : "RGB", static_cast<uint32_t>(f.width),
                  static_cast<uint32_t>(f.height)};
}

// Decodes straight into the result without a second buffer. The buffer size is passed along, and
// libwebp fails if the picture does not fit.
void webp_pixels(Bytes d, RgbImage &img, const std::string &path) {
    img.pixels.resize(size_t{img.width} * img.height * 3);
    const int stride = static_cast<int>(img.width * 3);
    if (!WebPDecodeRGBInto(d.data(), d.size(), img.pixels.data(), img.pixels.size(), stride))
        throw OSError("image file is damaged (WebP data): " + path);
}

// --- TIFF ---------------------------------------------------------------------

struct TiffSource {
    const uint8_t *data;
    toff_t size, at;
};

tmsize_t tiff_read(thandle_t h, void *out, tmsize_t n) {
    auto *src = static_cast<TiffSource *>(h);
    // tiff_seek() accepts any position, even one past the end, so that case is caught here before
    // the subtraction, which would wrap on unsigned values.
    if (n <= 0 || src->at >= src->size) return 0;
    const toff_t k = std::min<toff_t>(static_cast<toff_t>(n), src->size - src->at);
    std::memcpy(out, src->data + src->at, k);
    src->at += k;
    return static_cast<tmsize_t>(k);
}
// The source is read-only: reporting 0 bytes written makes any write fail.
tmsize_t tiff_write(thandle_t, void *, tmsize_t) { return 0; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
    auto *src = static_cast<TiffSource *>(h);
    toff_t base = whence == SEEK_CUR ? src->at : whence == SEEK_END ? src->size : 0;
    // Offsets are unsigned, so a step backwards arrives as a wrapped value and the addition wraps
    // it back to the right position.
    src->at = base + off;
    return src->at;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffSource *>(h)->size; }
// 0 tells libtiff that mapping is not available, so all access goes through tiff_read() and its
// bounds check.
int tiff_map(thandle_t, void **, toff_t *) { return 0; }
void tiff_unmap(thandle_t, void *, toff_t) {}

// libtiff reports through process-wide handlers: the last message of the
// calling thread is kept for the error text, nothing goes to stderr.
thread_local char tiff_message[256];
void tiff_error(const char *, const char *fmt, va_list ap) {
    std::vsnprintf(tiff_message, sizeof tiff_message, fmt, ap);
}
void tiff_warning(const char *, const char *, va_list) {}

struct TiffCloser {
    void operator()(TIFF *t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// The handlers are process-wide, so they are installed exactly once, even with several threads
// opening files. `src` is held by address and must outlive the returned pointer.
TiffPtr tiff_open(TiffSource &src, const std::string &path) {
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        TIFFSetErrorHandler(tiff_error);
        TIFFSetWarningHandler(tiff_warning);
    });
    // Cleared so that a failure in this file cannot be reported with the text of an earlier one on
    // the same thread.
    tiff_message[0] = 0;
    TIFF *t = TIFFClientOpen("image", "rm", &src, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size, tiff_map,
                             tiff_unmap);
    if (!t)
        throw OSError(std::string("image file is damaged (") + (tiff_message[0] ? tiff_message : "TIFF") +
                      "): " + path);
    return TiffPtr(t);
}

struct TiffLayout {
    uint32_t width = 0, height = 0;
    uint16_t spp = 1, bits = 1, photometric = PHOTOMETRIC_MINISBLACK, planar = PLANARCONFIG_CONTIG;
    uint16_t extra = 0;  // extra samples (alpha)
    bool tiled = false;
};

// Width and height stay 0 when their tags are missing, which check_canvas() then rejects. The
// other fields fall back to the TIFF defaults or to the initial values.
TiffLayout tiff_layout(TIFF *t) {
    TiffLayout l;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &l.width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &l.height);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &l.spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &l.bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &l.planar);
    // Without a photometric tag the sample count decides: three or more are taken as RGB, fewer as
    // grey with 0 as black.
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &l.photometric))
        l.photometric = l.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    uint16_t count = 0;
    uint16_t *types = nullptr;
    if (TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &count, &types)) l.extra = count;
    l.tiled = TIFFIsTiled(t) != 0;
    return l;
}

// The mode of the stored layout; "" when only the RGBA route reads it.
std::string tiff_mode(const TiffLayout &l) {
    const bool grey = l.photometric == PHOTOMETRIC_MINISBLACK || l.photometric == PHOTOMETRIC_MINISWHITE;
    if (grey && l.spp == 1) return l.bits == 1 ? "1" : l.bits == 16 ? "I;16" : "L";
    if (grey && l.spp == 2) return "LA";
    if (l.photometric == PHOTOMETRIC_PALETTE && l.spp == 1) return "P";
    if (l.photometric == PHOTOMETRIC_RGB && l.spp == 3) return "RGB";
    if (l.photometric == PHOTOMETRIC_RGB && l.spp == 4) return "RGBA";
    if (l.photometric == PHOTOMETRIC_SEPARATED && l.spp == 4) return "CMYK";
    // What fits none of the cases above is named after what the RGBA reader would deliver. A
    // three-sample YCbCr page, for example, is "RGB".
    return l.extra > 0 ? "RGBA" : "RGB";
}

Header tiff_header(Bytes d, const std::string &path) {
    TiffSource src{d.data(), d.size(), 0};
    TiffPtr t = tiff_open(src, path);
    const TiffLayout l = tiff_layout(t.get());
    return Header{"TIFF", tiff_mode(l), l.width, l.height};
}

// Scanlines of a stripped, interleaved page with 1 to 16 bits a sample are
// read as stored; every other layout (tiles, planes, YCbCr, odd depths) goes
// through libtiff's RGBA reader.
bool tiff_scanline_layout(const TiffLayout &l, const std::string &mode) {
    // Separate planes matter only with more than one sample per pixel; a single-sample page reads
    // the same either way.
    if (l.tiled || (l.planar != PLANARCONFIG_CONTIG && l.spp > 1)) return false;
    if (mode == "P" || mode == "1" || mode == "L") return l.bits == 1 || l.bits == 2 || l.bits == 4 || l.bits == 8;
    if (mode == "I;16") return true;
    return (l.bits == 8 || l.bits == 16) && (mode == "LA" || mode == "RGB" || mode == "RGBA" || mode == "CMYK") &&
           l.photometric != PHOTOMETRIC_YCBCR;
}

// Takes one of two routes. The RGBA reader handles any layout libtiff can convert, at the price of
// the stored form; the scanline loop keeps indices and 16-bit grey. `img.mode` must hold the
// header's mode on entry, because it steers both the choice of route and the unpacking.
void tiff_raw(Bytes d, RawImage &img, const std::string &path) {
    TiffSource src{d.data(), d.size(), 0};
    TiffPtr t = tiff_open(src, path);
    const TiffLayout l = tiff_layout(t.get());
    auto damaged = [&] {
        return OSError(std::string("image file is damaged (") + (tiff_message[0] ? tiff_message : "TIFF") +
                       "): " + path);
    };
    const size_t W = img.width, H = img.height;
    if (!tiff_scanline_layout(l, img.mode)) {
        std::vector<uint32_t> rgba(W * H);
        if (!TIFFReadRGBAImageOriented(t.get(), img.width, img.height, rgba.data(), ORIENTATION_TOPLEFT, 0))
            throw damaged();
        // The mode is replaced here because the reader always delivers colour. A tiled grey page
        // whose header says "L" therefore comes back as "RGB".
        img.mode = l.extra > 0 ? "RGBA" : "RGB";
        img.channels = l.extra > 0 ? 4 : 3;
        img.samples.resize(W * H * img.channels);
        for (size_t i = 0; i < W * H; ++i) {
            uint8_t *o = img.samples.data() + i * img.channels;
            o[0] = TIFFGetR(rgba[i]), o[1] = TIFFGetG(rgba[i]), o[2] = TIFFGetB(rgba[i]);
            if (img.channels == 4) o[3] = TIFFGetA(rgba[i]);
        }
        return;
    }
    const size_t C = l.spp;
    img.channels = static_cast<int>(C);
    img.bytes_per_sample = img.mode == "I;16" ? 2 : 1;
    img.samples.resize(W * H * C * img.bytes_per_sample);
    const tmsize_t line_size = TIFFScanlineSize(t.get());
    // Compares in bits, so packed samples are covered: 10 bilevel pixels need 10 bits, and a
    // 2-byte line provides 16. It guarantees that the unpacking below stays inside `line`.
    if (line_size <= 0 || static_cast<uint64_t>(line_size) * 8 < uint64_t{W} * C * l.bits) throw damaged();
    std::vector<uint8_t> line(static_cast<size_t>(line_size));
    const bool white_zero = l.photometric == PHOTOMETRIC_MINISWHITE;
    // The largest value of one sample: 1 for 1 bit, 15 for 4 bits, 255 for 8. The depth is capped
    // at 8 because 16-bit samples never use it at full range.
    const unsigned top = (1u << std::min<unsigned>(l.bits, 8)) - 1;
    for (uint32_t y = 0; y < img.height; ++y) {
        // Rows are read strictly from the top down, since compressed strips cannot be entered at
        // an arbitrary row.
        if (TIFFReadScanline(t.get(), line.data(), y, 0) < 0) throw damaged();
        // libtiff has already brought 16-bit samples into host byte order, so they can be used as
        // numbers directly. Grey with 0 as white is flipped, so 0 is black in the result.
        if (l.bits == 16 && img.bytes_per_sample == 2) {
            uint16_t *out = reinterpret_cast<uint16_t *>(img.samples.data()) + size_t{y} * W;
            const uint16_t *in = reinterpret_cast<const uint16_t *>(line.data());
            for (size_t x = 0; x < W; ++x) out[x] = white_zero ? static_cast<uint16_t>(65535 - in[x]) : in[x];
            continue;
        }
        uint8_t *out = img.samples.data() + size_t{y} * W * C;
        if (l.bits == 16) {  // colour samples keep their high byte
            const uint16_t *in = reinterpret_cast<const uint16_t *>(line.data());
            for (size_t i = 0; i < W * C; ++i) out[i] = static_cast<uint8_t>(in[i] >> 8);
        } else if (l.bits == 8) {
            std::memcpy(out, line.data(), W * C);
        } else {  // 1, 2 or 4 bits, first sample in the high bits
            for (size_t x = 0; x < W; ++x) {
                const size_t bit = x * l.bits;
                // With 2 bits a sample, pixel 5 starts at bit 10. That is byte 1, bit 2 from the
                // left, so the byte is shifted right by 8 - 2 - 2 = 4 and masked with 3.
                out[x] = static_cast<uint8_t>((line[bit / 8] >> (8 - l.bits - bit % 8)) & top);
            }
        }
        // Palette indices and bilevel values are not scaled: an index must still match its table
        // entry, and a bilevel value stays 0 or 1.
        if (img.mode == "P" || img.mode == "1") {
            if (white_zero)
                for (size_t x = 0; x < W; ++x) out[x] = static_cast<uint8_t>(top - out[x]);
        } else if (img.mode == "L") {
            for (size_t x = 0; x < W; ++x) {
                unsigned v = white_zero ? top - out[x] : out[x];
                // Spreads low depths over the full range: a 4-bit 5 becomes 5 * 255 / 15 = 85. At
                // 8 bits `top` is 255 and the value is unchanged.
                out[x] = static_cast<uint8_t>(v * 255 / top);
            }
        } else if (white_zero) {
            // Steps by whole pixels, so in grey with alpha only the grey sample is inverted and
            // the alpha keeps its meaning.
            for (size_t i = 0; i < W * C; i += C) out[i] = static_cast<uint8_t>(255 - out[i]);
        }
    }
}

// --- raw pixels of the other formats -------------------------------------------

void png_raw(Bytes d, RawImage &img, const std::string &path) {
    PngSource src{d.data(), d.size(), 0};
    PngState st;
    if (!png_decode(&src, &st, img.width, img.height, true))
        throw OSError(std::string("image file is damaged (") + (st.message[0] ? st.message : "PNG") + "): " + path);
    img.channels = st.channels;
    img.bytes_per_sample = st.bytes_per_sample;
    // Moves the buffer instead of copying it. The mode set from the header remains valid, because
    // png_decode() in raw mode keeps indices, bilevel values and 16-bit grey.
    img.samples = std::move(st.raw);
}

void jpeg_raw(Bytes d, RawImage &img, const std::string &path) {
    JpegState st;
    st.out = &img.samples;
    st.max_pixels = MAX_IMAGE_PIXELS;
    st.raw = true;
    if (!jpeg_run(d, &st) || st.too_large)
        throw OSError(std::string("image file is damaged (") + st.err.message + "): " + path);
    img.channels = st.components;
    // The mode follows the number of components actually decoded and replaces the one taken from
    // the header.
    img.mode = st.components == 1 ? "L" : st.components == 4 ? "CMYK" : "RGB";
}

// Delivers bare indices under the header's mode "P"; the colour table and the transparent index of
// the frame are not passed on.
void gif_raw(Bytes d, RawImage &img, const std::string &path) {
    GifFrame frame = gif_first_frame(d, img.width, img.height, path);
    img.channels = 1;
    img.samples = std::move(frame.index);
}

void webp_raw(Bytes d, RawImage &img, const std::string &path) {
    img.channels = img.mode == "RGBA" ? 4 : 3;
    img.samples.resize(img.pixel_count() * img.channels);
    const int stride = static_cast<int>(img.width) * img.channels;
    // The channel count chosen from the header's alpha flag fixes buffer size, stride and decoder
    // function together; all three have to agree.
    const bool ok = img.channels == 4
                        ? WebPDecodeRGBAInto(d.data(), d.size(), img.samples.data(), img.samples.size(), stride)
                        : WebPDecodeRGBInto(d.data(), d.size(), img.samples.data(), img.samples.size(), stride);
    if (!ok) throw OSError("image file is damaged (WebP data): " + path);
}

// Uncompressed palette bitmaps give their indices; every other bitmap its
// colour samples through the stb decoder (an RLE palette bitmap therefore as RGB).
void bmp_raw(Bytes d, RawImage &img, const std::string &path) {
    // The size test comes first, since the fields at 14 and 30 may be read only when 34 bytes
    // exist. If any condition fails, the stb route below takes over.
    if (img.mode == "P" && d.size() >= 34 && le32_at(d, 14) >= 40 && le32_at(d, 30) == 0) {
        const uint32_t offset = le32_at(d, 10), bits = uint32_t{d[28]} | (uint32_t{d[29]} << 8);
        const bool top_down = static_cast<int32_t>(le32_at(d, 22)) < 0;
        const uint64_t stride = (uint64_t{img.width} * bits + 31) / 32 * 4;
        if (uint64_t{offset} + stride * img.height > d.size()) throw OSError("image file is truncated: " + path);
        if (bits == 1 || bits == 2 || bits == 4 || bits == 8) {
            const size_t W = img.width;
            img.channels = 1;
            img.samples.resize(img.pixel_count());
            for (uint32_t y = 0; y < img.height; ++y) {
                // A bitmap with a positive height stores its bottom row first, so in an image of 3
                // rows output row 0 comes from stored row 2.
                const uint8_t *row = d.data() + offset + stride * (top_down ? y : img.height - 1 - y);
                uint8_t *out = img.samples.data() + size_t{y} * W;
                for (size_t x = 0; x < W; ++x) {
                    const size_t bit = x * bits;
                    // Unpacks as in tiff_raw(), first pixel in the high bits. With 4 bits, pixel 1
                    // starts at bit 4, so the shift is 0 and the mask 15 keeps the low half of the
                    // byte.
                    out[x] = static_cast<uint8_t>((row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1));
                }
            }
            return;
        }
    }
    RgbImage rgb;
    rgb.width = img.width, rgb.height = img.height;
    const int want = img.mode == "RGBA" ? 4 : 3;
    if (want == 3) {
        // Goes through bmp_pixels() for its truncation and size checks; the temporary RgbImage is
        // there only to lend it a width, a height and a buffer.
        bmp_pixels(d, rgb, path);
        img.samples = std::move(rgb.pixels);
    } else {
        int w = 0, h = 0, comp = 0;
        stbi_uc *px = stbi_load_from_memory(d.data(), static_cast<int>(d.size()), &w, &h, &comp, 4);
        if (!px) throw OSError(std::string("image file is damaged (") + stbi_failure_reason() + "): " + path);
        std::unique_ptr<stbi_uc, void (*)(void *)> own(px, stbi_image_free);
        if (static_cast<uint32_t>(w) != img.width || static_cast<uint32_t>(h) != img.height)
            throw OSError("image file is damaged (BMP size): " + path);
        img.samples.assign(px, px + img.pixel_count() * 4);
    }
    img.channels = want;
    // Set again because a palette bitmap that ended up here arrives with mode "P" but now holds
    // RGB samples.
    img.mode = want == 4 ? "RGBA" : "RGB";
}

// The one place where an unknown format is rejected, so the dispatch in read_rgb() and read_raw()
// needs no final else.
Header header_of(Bytes d, const std::string &path) {
    const std::string format = sniff(d);
    if (format == "PNG") return png_header(d, path);
    if (format == "JPEG") return jpeg_header(d, path);
    if (format == "GIF") return gif_header(d, path);
    if (format == "BMP") return bmp_header(d, path);
    if (format == "WEBP") return webp_header(d, path);
    if (format == "TIFF") return tiff_header(d, path);
    throw UnidentifiedImageError("cannot identify image file '" + path + "'");
}

}  // namespace

// The file's string is a temporary that lives until the end of the full expression, long enough
// for header_of(). The returned Header owns its strings and refers to nothing in the file. The
// canvas is not checked here, so a caller can also get the size of an image that is too large to
// decode.
Header read_header(const std::string &path) { return header_of(bytes_of(read_file(path)), path); }

RgbImage read_rgb(const std::string &path) {
    const std::string file = read_file(path);
    const Bytes data = bytes_of(file);
    // TIFF is supported only by read_raw(). Here it is reported like an unknown format, before its
    // header is parsed.
    if (sniff(data) == "TIFF") throw UnidentifiedImageError("cannot identify image file '" + path + "'");
    RgbImage img;
    img.header = header_of(data, path);
    // Must stand between reading the header and calling a decoder: the decoders multiply width and
    // height into buffer sizes without testing them again.
    check_canvas(img.header, path);
    img.width = img.header.width;
    img.height = img.header.height;
    const std::string &f = img.header.format;
    if (f == "PNG") png_pixels(data, img, path);
    if (f == "JPEG") jpeg_pixels(data, img, path);
    if (f == "GIF") gif_pixels(data, img, path);
    if (f == "BMP") bmp_pixels(data, img, path);
    if (f == "WEBP") webp_pixels(data, img, path);
    return img;
}

RawImage read_raw(const std::string &path) {
    const std::string file = read_file(path);
    const Bytes data = bytes_of(file);
    RawImage img;
    img.header = header_of(data, path);
    check_canvas(img.header, path);
    // Copied before the decoders run, because several of them read `img.mode` to choose a route
    // and may then replace it. After the call `img.mode` describes the samples, while
    // `img.header.mode` still says what the file declared.
    img.mode = img.header.mode;
    img.width = img.header.width;
    img.height = img.header.height;
    const std::string &f = img.header.format;
    if (f == "PNG") png_raw(data, img, path);
    if (f == "JPEG") jpeg_raw(data, img, path);
    if (f == "GIF") gif_raw(data, img, path);
    if (f == "BMP") bmp_raw(data, img, path);
    if (f == "WEBP") webp_raw(data, img, path);
    if (f == "TIFF") tiff_raw(data, img, path);
    return img;
}

}  // namespace common::image
