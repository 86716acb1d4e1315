/*
 * Opens OLE2 compound files, from disk and from memory, and checks which streams are listed, what
 * they contain and which error each kind of damage raises. Intact fixtures cover small and large
 * streams. The damage cases load fixtures as bytes, alter a copy in place and expect a ValueError,
 * either on opening or on the first read of a stream.
 */
#include "common/ole2_reader.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "common/errors.hpp"

namespace ole2 = common::ole2;

namespace {

std::string fixture(const std::string &name) {
    return std::string(TEST_SOURCE_DIR) + "/tests/cpp/common/data/hwp/" + name;
}

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string &name) {
    std::ifstream in(fixture(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes v lowest byte first, as the format stores its numbers: 100000 (0x186A0) becomes A0 86 01
// 00. The string must already hold at + 4 bytes, since the index is not checked.
void put32(std::string &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i) & 0xFF);
}

}  // namespace

TEST(Ole2Reader, ListsAndReadsStreamsFromMiniAndRegularSectors) {
    ole2::Reader small(fixture("sample.hwp"));
    EXPECT_EQ(small.names(),
              (std::vector<std::string>{"BodyText/Section0", "BodyText/Section1", "DocInfo", "FileHeader"}));
    EXPECT_TRUE(small.has("BodyText/Section1"));
    EXPECT_FALSE(small.has("BodyText"));  // storages are not streams
    std::string header = small.read("FileHeader");
    ASSERT_EQ(header.size(), 256u);
    EXPECT_EQ(header.substr(0, 17), "HWP Document File");
    EXPECT_THROW(small.read("BodyText/Section9"), common::KeyError);

    // The bomb's compressed section is large enough to live in regular sectors.
    ole2::Reader big(fixture("bomb.hwp"));
    std::string section = big.read("BodyText/Section0");
    EXPECT_GT(section.size(), 4096u);
    EXPECT_EQ(big.read("FileHeader").substr(0, 17), "HWP Document File");

    // The check above shows the section to be larger than 4096 bytes, so this limit must refuse
    // it.
    EXPECT_THROW(ole2::Reader(fixture("bomb.hwp"), ole2::Limits{.max_stream_bytes = 4096}).read("BodyText/Section0"),
                 common::ValueError);
    EXPECT_THROW(ole2::Reader(fixture("missing.hwp")), common::OSError);
}

TEST(Ole2Reader, DamagedFilesAreErrorsNotHangsOrOverreads) {
    const std::string sample = slurp("sample.hwp");
    const std::string bomb = slurp("bomb.hwp");
    struct Case {
        const char *what;
        std::string bytes;
        std::function<void(std::string &)> damage;
        bool on_read;  // the damage shows only when the stream is read
    };
    // Offsets below 512 are header fields. Sector n starts at 512 + n * 512, so in bomb.hwp the
    // FAT begins at 512 and its four-byte entry for sector 5 is at 512 + 5 * 4 = 532. Changing
    // that entry redirects the section's chain after its second sector.
    const Case cases[] = {
        {"not a compound file", slurp("sample.hwpx"), [](std::string &) {}, false},
        {"truncated file", slurp("truncated.hwp"), [](std::string &) {}, false},
        {"directory chain loops", slurp("loop.hwp"), [](std::string &) {}, false},
        {"empty input", "", [](std::string &) {}, false},
        {"odd sector size", sample, [](std::string &b) { b[0x1E] = 10; }, false},
        {"more FAT sectors than the file", sample, [](std::string &b) { put32(b, 0x2C, 100000); }, false},
        {"FAT sector beyond the end", sample, [](std::string &b) { put32(b, 0x4C, 5000); }, false},
        {"directory starts beyond the end", sample, [](std::string &b) { put32(b, 0x30, 4000); }, false},
        // bomb.hwp: FAT at sector 0, directory 1, mini FAT 2, mini stream 3,
        // the section from sector 4 on; link its second sector back to the first
        {"stream chain loops", bomb, [](std::string &b) { put32(b, 512 + 5 * 4, 4); }, true},
        {"stream chain ends early", bomb, [](std::string &b) { put32(b, 512 + 5 * 4, 0xFFFFFFFE); }, true},
        {"stream chain hits a reserved marker", bomb, [](std::string &b) { put32(b, 512 + 5 * 4, 0xFFFFFFFD); }, true},
        {"mini stream size beyond the file", sample, [](std::string &b) { put32(b, 512 * 2 + 0x78, 0x7FFFFFFF); },
         false},
    };
    for (const auto &c : cases) {
        // A copy, because the cases are const.
        std::string bytes = c.bytes;
        c.damage(bytes);
        if (c.on_read) {
            // Opened outside EXPECT_THROW on purpose: if opening threw, the test would fail, which
            // proves that this damage stays unnoticed until the read.
            ole2::Reader r = ole2::Reader::from_bytes(bytes);
            EXPECT_THROW(r.read("BodyText/Section0"), common::ValueError) << c.what;
        } else {
            EXPECT_THROW(ole2::Reader::from_bytes(bytes), common::ValueError) << c.what;
        }
    }
}
