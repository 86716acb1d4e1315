#include "common/image_reader.hpp"

#include <fcntl.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/decode.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>

#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

namespace common::image {
namespace {

std::vector<uint8_t> read_file(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) throw NotFoundError(errno_message(err, path));
        if (err == EACCES || err == EPERM) throw PermissionError(errno_message(err, path));
        throw OSError(errno_message(err, path));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw OSError(errno_message(errno, path));
    if (S_ISDIR(st.st_mode)) throw OSError(errno_message(EISDIR, path));
    if (static_cast<uint64_t>(st.st_size) > MAX_IMAGE_FILE_BYTES) throw OSError("image file too large: " + path);
    std::vector<uint8_t> data(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw OSError(errno_message(errno, path));
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    data.resize(got);
    return data;
}

std::string sniff(const std::vector<uint8_t> &d) {
    auto starts = [&](const char *sig, size_t n, size_t at = 0) {
        return d.size() >= at + n && std::memcmp(d.data() + at, sig, n) == 0;
    };
    if (starts("\x89PNG\r\n\x1a\n", 8)) return "PNG";
    if (starts("\xFF\xD8\xFF", 3)) return "JPEG";
    if (starts("GIF87a", 6) || starts("GIF89a", 6)) return "GIF";
    if (starts("BM", 2)) return "BMP";
    if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return "WEBP";
    return {};
}

uint32_t be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void check_canvas(const Header &h, const std::string &path) {
    if (h.width == 0 || h.height == 0) throw OSError("image file is damaged (empty canvas): " + path);
    const uint64_t pixels = uint64_t{h.width} * h.height;
    if (pixels > MAX_IMAGE_PIXELS)
        throw ImageTooLargeError("image size (" + std::to_string(pixels) + " pixels) exceeds the limit of " +
                                 std::to_string(MAX_IMAGE_PIXELS) + " pixels: " + path);
}

// --- PNG ----------------------------------------------------------------------

Header png_header(const std::vector<uint8_t> &d, const std::string &path) {
    if (d.size() < 33 || std::memcmp(d.data() + 12, "IHDR", 4) != 0)
        throw OSError("image file is damaged (no PNG header): " + path);
    Header h{"PNG", "", be32(d.data() + 16), be32(d.data() + 20)};
    const int depth = d[24], type = d[25];
    switch (type) {
        case 0:
            h.mode = depth == 1 ? "1" : depth == 16 ? "I" : "L";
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

struct PngSource {
    const uint8_t *data;
    size_t size, at;
};

struct PngState {
    std::vector<uint8_t> raw;
    std::vector<png_bytep> rows;
    int channels = 0;
    char message[256] = {0};
};

void png_read_mem(png_structp png, png_bytep out, png_size_t n) {
    auto *src = static_cast<PngSource *>(png_get_io_ptr(png));
    if (src->size - src->at < n) png_error(png, "image file is truncated");
    std::memcpy(out, src->data + src->at, n);
    src->at += n;
}

void png_fail(png_structp png, png_const_charp msg) {
    auto *st = static_cast<PngState *>(png_get_error_ptr(png));
    std::snprintf(st->message, sizeof st->message, "%s", msg);
    png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

// libpng reports errors by longjmp: this frame holds nothing that needs a
// destructor, and the state it fills lives in the caller.
bool png_decode(PngSource *src, PngState *st, uint32_t width, uint32_t height) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, st, png_fail, png_quiet);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        return false;
    }
    png_set_user_limits(png, width, height);
    png_set_read_fn(png, src, png_read_mem);
    png_read_info(png, info);
    png_set_palette_to_rgb(png);
    png_set_expand_gray_1_2_4_to_8(png);
    // The high byte of 16-bit samples, as 8-bit readers take it.
    png_set_strip_16(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    st->channels = png_get_channels(png, info);
    const size_t rowbytes = png_get_rowbytes(png, info);
    if (rowbytes != size_t{width} * static_cast<size_t>(st->channels)) png_error(png, "unexpected PNG row layout");
    st->raw.resize(rowbytes * height);
    st->rows.resize(height);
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

void png_pixels(const std::vector<uint8_t> &d, RgbImage &img, const std::string &path) {
    PngSource src{d.data(), d.size(), 0};
    PngState st;
    if (!png_decode(&src, &st, img.width, img.height))
        throw OSError(std::string("image file is damaged (") + (st.message[0] ? st.message : "PNG") + "): " + path);
    img.pixels.resize(size_t{img.width} * img.height * 3);
    to_rgb(st.raw.data(), st.channels, size_t{img.width} * img.height, img.pixels.data());
}

// --- JPEG ---------------------------------------------------------------------

struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {0};
};

void jpeg_fail(j_common_ptr cinfo) {
    auto *err = reinterpret_cast<JpegError *>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    longjmp(err->jump, 1);
}

void jpeg_quiet(j_common_ptr, int) {}

struct JpegState {
    JpegError err;
    uint32_t width = 0, height = 0;
    J_COLOR_SPACE space = JCS_UNKNOWN;
    std::vector<uint8_t> *out = nullptr;  // null: header only
    uint64_t max_pixels = 0;
    bool too_large = false;
};

bool jpeg_run(const std::vector<uint8_t> &d, JpegState *st) {
    jpeg_decompress_struct cinfo;
    cinfo.err = jpeg_std_error(&st->err.mgr);
    st->err.mgr.error_exit = jpeg_fail;
    st->err.mgr.emit_message = jpeg_quiet;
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
    if (!st->out || uint64_t{st->width} * st->height > st->max_pixels || st->width == 0 || st->height == 0) {
        st->too_large = st->out != nullptr;
        jpeg_destroy_decompress(&cinfo);
        return true;
    }
    const bool grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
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
        if (comps == 1)
            for (size_t x = 0; x < w; ++x) row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = target[x];
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

Header jpeg_header(const std::vector<uint8_t> &d, const std::string &path) {
    JpegState st;
    if (!jpeg_run(d, &st)) throw OSError(std::string("image file is damaged (") + st.err.message + "): " + path);
    Header h{"JPEG", "RGB", st.width, st.height};
    if (st.space == JCS_GRAYSCALE) h.mode = "L";
    if (st.space == JCS_CMYK || st.space == JCS_YCCK) h.mode = "CMYK";
    return h;
}

void jpeg_pixels(const std::vector<uint8_t> &d, RgbImage &img, const std::string &path) {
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

int gif_read_mem(GifFileType *gif, GifByteType *out, int n) {
    auto *src = static_cast<GifSource *>(gif->UserData);
    const size_t k = std::min(static_cast<size_t>(n), src->size - src->at);
    std::memcpy(out, src->data + src->at, k);
    src->at += k;
    return static_cast<int>(k);
}

struct GifCloser {
    void operator()(GifFileType *g) const {
        int err = 0;
        DGifCloseFile(g, &err);
    }
};
using GifPtr = std::unique_ptr<GifFileType, GifCloser>;

GifPtr gif_open(GifSource &src, const std::string &path) {
    int err = 0;
    GifFileType *g = DGifOpen(&src, gif_read_mem, &err);
    if (!g) throw OSError(std::string("image file is damaged (") + GifErrorString(err) + "): " + path);
    return GifPtr(g);
}

Header gif_header(const std::vector<uint8_t> &d, const std::string &path) {
    GifSource src{d.data(), d.size(), 0};
    GifPtr g = gif_open(src, path);
    return Header{"GIF", "P", static_cast<uint32_t>(std::max(0, g->SWidth)),
                  static_cast<uint32_t>(std::max(0, g->SHeight))};
}

// The first frame on the logical screen; what the frame leaves uncovered
// shows the background colour.
void gif_pixels(const std::vector<uint8_t> &d, RgbImage &img, const std::string &path) {
    GifSource src{d.data(), d.size(), 0};
    GifPtr g = gif_open(src, path);
    auto damaged = [&](const char *what) {
        return OSError(std::string("image file is damaged (") + what + "): " + path);
    };
    const size_t W = img.width, H = img.height;
    std::vector<uint8_t> index(W * H, static_cast<uint8_t>(g->SBackGroundColor));
    int transparent = -1;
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
                if (code == GRAPHICS_EXT_FUNC_CODE && ext[0] >= 4 && (ext[1] & 1)) transparent = ext[4];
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
            for (int start : {0, 4, 2, 1})
                for (int y = start; y < desc.Height; y += (start == 0 ? 8 : start * 2)) order.push_back(y);
        } else {
            for (int y = 0; y < desc.Height; ++y) order.push_back(y);
        }
        for (int y : order) {
            if (DGifGetLine(g.get(), line.data(), desc.Width) == GIF_ERROR) throw damaged(GifErrorString(g->Error));
            const size_t Y = static_cast<size_t>(desc.Top + y);
            if (Y >= H) continue;
            for (int x = 0; x < desc.Width; ++x) {
                const size_t X = static_cast<size_t>(desc.Left + x);
                if (X < W && line[static_cast<size_t>(x)] != transparent)
                    index[Y * W + X] = line[static_cast<size_t>(x)];
            }
        }
        framed = true;
    }
    if (!framed) throw damaged("no image frame");
    const ColorMapObject *map = g->Image.ColorMap ? g->Image.ColorMap : g->SColorMap;
    img.pixels.resize(W * H * 3);
    for (size_t i = 0; i < W * H; ++i) {
        GifColorType c{0, 0, 0};
        if (map && index[i] < map->ColorCount) c = map->Colors[index[i]];
        img.pixels[3 * i] = c.Red, img.pixels[3 * i + 1] = c.Green, img.pixels[3 * i + 2] = c.Blue;
    }
}

// --- BMP ----------------------------------------------------------------------

Header bmp_header(const std::vector<uint8_t> &d, const std::string &path) {
    int w = 0, h = 0, comp = 0;
    if (d.size() > INT32_MAX || !stbi_info_from_memory(d.data(), static_cast<int>(d.size()), &w, &h, &comp))
        throw OSError("image file is damaged (BMP header): " + path);
    Header hd{"BMP", comp == 4 ? "RGBA" : "RGB", static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
    if (d.size() >= 30 && d[28] <= 8 && d[28] > 0) hd.mode = "P";
    return hd;
}

uint32_t le32_at(const std::vector<uint8_t> &d, size_t at) {
    return uint32_t{d[at]} | (uint32_t{d[at + 1]} << 8) | (uint32_t{d[at + 2]} << 16) | (uint32_t{d[at + 3]} << 24);
}

void bmp_pixels(const std::vector<uint8_t> &d, RgbImage &img, const std::string &path) {
    // The decoder reads past a short file as zeros: an uncompressed bitmap
    // whose rows run past the end is refused as truncated instead.
    if (d.size() >= 34 && le32_at(d, 14) >= 40) {
        const uint32_t offset = le32_at(d, 10), bits = uint32_t{d[28]} | (uint32_t{d[29]} << 8);
        const uint32_t compression = le32_at(d, 30);
        if ((compression == 0 || compression == 3) && bits > 0) {
            const uint64_t stride = (uint64_t{img.width} * bits + 31) / 32 * 4;
            if (uint64_t{offset} + stride * img.height > d.size()) throw OSError("image file is truncated: " + path);
        }
    }
    int w = 0, h = 0, comp = 0;
    stbi_uc *px = stbi_load_from_memory(d.data(), static_cast<int>(d.size()), &w, &h, &comp, 3);
    if (!px) throw OSError(std::string("image file is damaged (") + stbi_failure_reason() + "): " + path);
    std::unique_ptr<stbi_uc, void (*)(void *)> own(px, stbi_image_free);
    if (static_cast<uint32_t>(w) != img.width || static_cast<uint32_t>(h) != img.height)
        throw OSError("image file is damaged (BMP size): " + path);
    img.pixels.assign(px, px + size_t{img.width} * img.height * 3);
}

// --- WebP ---------------------------------------------------------------------

Header webp_header(const std::vector<uint8_t> &d, const std::string &path) {
    WebPBitstreamFeatures f;
    if (WebPGetFeatures(d.data(), d.size(), &f) != VP8_STATUS_OK)
        throw OSError("image file is damaged (WebP header): " + path);
    return Header{"WEBP", f.has_alpha ? "RGBA" : "RGB", static_cast<uint32_t>(f.width),
                  static_cast<uint32_t>(f.height)};
}

void webp_pixels(const std::vector<uint8_t> &d, RgbImage &img, const std::string &path) {
    img.pixels.resize(size_t{img.width} * img.height * 3);
    const int stride = static_cast<int>(img.width * 3);
    if (!WebPDecodeRGBInto(d.data(), d.size(), img.pixels.data(), img.pixels.size(), stride))
        throw OSError("image file is damaged (WebP data): " + path);
}

Header header_of(const std::vector<uint8_t> &d, const std::string &path) {
    const std::string format = sniff(d);
    if (format == "PNG") return png_header(d, path);
    if (format == "JPEG") return jpeg_header(d, path);
    if (format == "GIF") return gif_header(d, path);
    if (format == "BMP") return bmp_header(d, path);
    if (format == "WEBP") return webp_header(d, path);
    throw UnidentifiedImageError("cannot identify image file '" + path + "'");
}

}  // namespace

Header read_header(const std::string &path) { return header_of(read_file(path), path); }

RgbImage read_rgb(const std::string &path) {
    const std::vector<uint8_t> data = read_file(path);
    RgbImage img;
    img.header = header_of(data, path);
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

}  // namespace common::image
