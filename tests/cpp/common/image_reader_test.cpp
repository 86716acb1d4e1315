// The image reader: format and header before pixels, the pixel cap on the
// declared canvas, and RGB conversion of hand-made BMP and GIF files.
#include "common/image_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace common::image {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("image-reader-" + std::to_string(rd()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string write(const std::string &name, const std::string &bytes) {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
    fs::path dir_;
};

std::string le16(uint32_t v) { return {char(v & 0xFF), char((v >> 8) & 0xFF)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
std::string be32(uint32_t v) { return {char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)}; }

// A 2x2 24-bit BMP (rows stored bottom-up, BGR, padded to 4 bytes).
std::string bmp_2x2() {
    std::string rows;
    rows += std::string(
                "\x00\x00\xFF"
                "\x00\xFF\x00",
                6) +
            std::string(2, '\0');  // bottom: red, green
    rows += std::string(
                "\xFF\x00\x00"
                "\xFF\xFF\xFF",
                6) +
            std::string(2, '\0');  // top: blue, white
    std::string info = le32(40) + le32(2) + le32(2) + le16(1) + le16(24) + le32(0) + le32(uint32_t(rows.size())) +
                       le32(2835) + le32(2835) + le32(0) + le32(0);
    return "BM" + le32(uint32_t(14 + info.size() + rows.size())) + le32(0) + le32(14 + 40) + info + rows;
}

// A 2x1 GIF whose first frame covers only the left pixel: the right one shows
// the background colour (index 1).
std::string gif_partial() {
    std::string g = "GIF89a" + le16(2) + le16(1) + std::string("\x80\x01\x00", 3);  // global table of 2, bg 1
    g += std::string(
        "\x10\x20\x30"
        "\xA0\xB0\xC0",
        6);
    g += std::string("\x2C", 1) + le16(0) + le16(0) + le16(1) + le16(1) + std::string("\x00", 1);
    // LZW, minimum code size 2: clear(4), index 0, end(5) -> bits 100 000 101
    g += std::string("\x02\x02\x04\x05\x00", 5);
    g += ";";
    return g;
}

TEST_F(Files, HeadersOfEachFormat) {
    const std::string bmp = write("a.bmp", bmp_2x2());
    Header h = read_header(bmp);
    EXPECT_EQ(h.format, "BMP");
    EXPECT_EQ(h.width, 2u);
    EXPECT_EQ(h.height, 2u);
    EXPECT_EQ(h.mode, "RGB");
    Header g = read_header(write("a.gif", gif_partial()));
    EXPECT_EQ(g.format, "GIF");
    EXPECT_EQ(g.mode, "P");
    EXPECT_EQ(g.width, 2u);
}

TEST_F(Files, PixelsAsRgb) {
    RgbImage img = read_rgb(write("a.bmp", bmp_2x2()));
    const std::vector<uint8_t> want{0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 0};
    EXPECT_EQ(img.pixels, want);
    RgbImage gif = read_rgb(write("a.gif", gif_partial()));
    EXPECT_EQ(gif.pixels, (std::vector<uint8_t>{0x10, 0x20, 0x30, 0xA0, 0xB0, 0xC0}));
}

TEST_F(Files, FailuresByKind) {
    EXPECT_THROW(read_rgb((dir_ / "missing.png").string()), NotFoundError);
    EXPECT_THROW(read_rgb(dir_.string()), OSError);  // a folder is no picture file
    EXPECT_THROW(read_rgb(write("text.png", "not a picture at all")), UnidentifiedImageError);
    EXPECT_THROW(read_rgb(write("empty.jpg", "")), UnidentifiedImageError);
    // Headers declaring huge canvases fail before any pixel is decoded.
    const std::string png_header = std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(30000) + be32(30000) +
                                   std::string("\x08\x02\x00\x00\x00", 5) + be32(0);
    EXPECT_THROW(read_rgb(write("huge.png", png_header)), ImageTooLargeError);
    EXPECT_EQ(read_header(write("huge2.png", png_header)).width, 30000u);  // the header alone is fine
    const std::string gif = "GIF89a" + le16(65535) + le16(65535) + std::string("\x00\x00\x00;", 4);
    EXPECT_THROW(read_rgb(write("huge.gif", gif)), ImageTooLargeError);
    // Damaged data after a good header.
    std::string cut = bmp_2x2();
    cut.resize(cut.size() - 10);
    EXPECT_THROW(read_rgb(write("cut.bmp", cut)), OSError);
    std::string png_cut = png_header;
    png_cut.replace(16, 8, be32(4) + be32(4));
    EXPECT_THROW(read_rgb(write("cut.png", png_cut)), OSError);
}

}  // namespace
}  // namespace common::image
