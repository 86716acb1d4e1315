// The safetensors reader: dtype widening, views into the mapping, and refusal
// of files whose header does not describe the file.
#include "plugins/rag/docmill/models/safetensors.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "common/errors.hpp"
#include "support.hpp"

namespace docmill::models {
namespace {

using testing::TempDir;
using testing::write_file;

// Packs a file image: the header's size as eight bytes in host order, then the header, then the
// data. The length is measured from whatever header is given, so a case can break the JSON and
// still carry a truthful length.
std::string file_with(const std::string &header, const std::string &data) {
    std::string out(8, '\0');
    uint64_t n = header.size();
    std::memcpy(out.data(), &n, 8);
    return out + header + data;
}

// Lays the raw 16-bit patterns out in host byte order, two bytes each, with no conversion, so a
// test picks the exact stored bits.
std::string bytes_of(std::initializer_list<uint16_t> v) {
    std::string s;
    for (uint16_t x : v) s.append(reinterpret_cast<const char *>(&x), 2);
    return s;
}

TEST(Safetensors, HalfAndBfloatWidenExactly) {
    struct Case {
        uint16_t bits;
        float value;
    };
    // The rows cover the edges of the half format. 0x7BFF is the largest finite value, (1 +
    // 1023/1024) * 2^15 = 65504; 0x0001 and 0x03FF are the smallest and largest subnormals, which
    // have no implicit leading one and scale by 2^-24; 0x7C00 has a full exponent and an empty
    // mantissa, which means infinity.
    for (const Case &c : std::vector<Case>{{0x3C00, 1.0f},
                                           {0xC000, -2.0f},
                                           {0x7BFF, 65504.0f},
                                           {0x0001, std::ldexp(1.0f, -24)},
                                           {0x03FF, std::ldexp(1023.0f, -24)},
                                           {0x8000, -0.0f},
                                           {0x7C00, std::numeric_limits<float>::infinity()}}) {
        EXPECT_EQ(half_to_float(c.bits), c.value) << std::hex << c.bits;
    }
    // NaN is unequal to itself, so it cannot be a row of the table above.
    EXPECT_TRUE(std::isnan(half_to_float(0x7E00)));
    EXPECT_EQ(bf16_to_float(0x3F80), 1.0f);
    // A bf16 value is the upper half of a float32: 0xC0A0 stands for 0xC0A00000, sign set,
    // exponent 129 - 127 = 2, mantissa 1.25, hence -1.25 * 4 = -5.
    EXPECT_EQ(bf16_to_float(0xC0A0), -5.0f);
}

TEST(Safetensors, LoadsEachDtypeAsFloat) {
    TempDir dir;
    // F32 at an aligned offset, F16 and BF16 after it, and an I64 buffer.
    std::string f32(8, '\0');
    float a[2] = {1.5f, -3.25f};
    std::memcpy(f32.data(), a, 8);
    // 8 + 4 + 4 + 8 = 24 bytes, which the data_offsets below must cover exactly as laid out here.
    std::string data = f32 + bytes_of({0x3C00, 0xC000}) + bytes_of({0x3F80, 0xC0A0}) + std::string(8, '\0');
    std::string header = R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                         R"("h":{"dtype":"F16","shape":[1,2],"data_offsets":[8,12]},)"
                         R"("b":{"dtype":"BF16","shape":[2],"data_offsets":[12,16]},)"
                         R"("ids":{"dtype":"I64","shape":[1],"data_offsets":[16,24]},)"
                         R"("__metadata__":{"format":"pt"}})";
    // Trailing spaces are valid JSON whitespace. After the 8-byte length field, a header of a
    // multiple of 8 puts the data on an 8-byte boundary, which the float32 view needs; the outer %
    // 8 adds nothing to a header that already fits.
    header += std::string((8 - header.size() % 8) % 8, ' ');
    write_file(dir.path() / "m.safetensors", file_with(header, data));
    auto f = SafetensorsFile::open((dir.path() / "m.safetensors").string());
    Tensor t = f->load("a", {2});
    EXPECT_EQ(std::vector<float>(t.data(), t.data() + 2), (std::vector<float>{1.5f, -3.25f}));
    Tensor h = f->load("h", {1, 2});
    EXPECT_EQ(std::vector<float>(h.data(), h.data() + 2), (std::vector<float>{1.0f, -2.0f}));
    Tensor b = f->load("b");
    EXPECT_EQ(std::vector<float>(b.data(), b.data() + 2), (std::vector<float>{1.0f, -5.0f}));
    // Both shapes hold two elements, so the count alone does not satisfy load: the dimensions must
    // match.
    EXPECT_THROW(f->load("a", {1, 2}), common::ValueError);  // other shape
    EXPECT_THROW(f->load("ids"), common::ValueError);        // not floating point
    EXPECT_THROW(f->load("missing"), common::ValueError);
    // A view keeps the mapping alive after the file object is gone.
    f.reset();
    EXPECT_EQ(t.data()[1], -3.25f);
}

TEST(Safetensors, RefusesMalformedFiles) {
    TempDir dir;
    struct Case {
        const char *why;
        std::string bytes;
    };
    std::string eight(8, '\0');
    // Reads as 2^64 - 1, so a bounds check that added the 8 bytes of the length field would wrap
    // round to 7 and let it pass.
    std::string huge_len(8, '\xff');
    const std::vector<Case> cases = {
        {"shorter than the length field", "abc"},
        {"header length beyond the file", huge_len + "{}"},
        {"header not JSON", file_with("{oops", "")},
        {"header not an object", file_with("[]", "")},
        {"offsets beyond the data", file_with(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", "1234")},
        {"size not matching the shape", file_with(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", eight)},
        {"reversed offsets", file_with(R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", eight)},
        {"unknown dtype", file_with(R"({"a":{"dtype":"Q4","shape":[2],"data_offsets":[0,8]}})", eight)},
        {"negative dimension", file_with(R"({"a":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", eight)},
        {"overflowing shape",
         file_with(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296,4],"data_offsets":[0,8]}})", eight)},
    };
    // The error must come from open itself, before a tensor is asked for.
    for (const auto &c : cases) {
        write_file(dir.path() / "bad.safetensors", c.bytes);
        EXPECT_THROW(SafetensorsFile::open((dir.path() / "bad.safetensors").string()), common::ValueError) << c.why;
    }
    EXPECT_THROW(SafetensorsFile::open((dir.path() / "absent.safetensors").string()), common::NotFoundError);
}

}  // namespace
}  // namespace docmill::models
