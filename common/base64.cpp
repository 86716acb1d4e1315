/*
 * Turns bytes into padded base64 text and back by regrouping eight-bit and six-bit units in 32-bit
 * integers. The encoder takes three bytes at a time, while both decoders look characters up in a
 * table built at compile time and feed one shared accumulator. The decoders differ in what they
 * skip, reject and take as the end of the data.
 */
#include "common/base64.hpp"

#include <array>
#include <cstdint>

#include "common/errors.hpp"

namespace common {
namespace {

constexpr const char *kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_table() {
    std::array<int8_t, 256> t{};
    // Zero is the value of 'A', so characters outside the alphabet, '=' included, need -1.
    for (auto &v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr std::array<int8_t, 256> kTable = make_table();

// Six more bits into the accumulator; a whole byte goes out as soon as there is one.
struct Bits {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    void push(int v) {
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Bits already sent stay above the low `bits` bits and are masked off here. For "TQ",
            // 19 and 16 give 1232; 1232 >> 4 is 77, 'M', and four bits remain.
            out += static_cast<char>((acc >> bits) & 0xFFu);
        }
    }
};

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i < bytes.size()) {
        // One or two bytes are left, and zero bits fill the gap: "M" becomes "TQ==".
        uint32_t v = byte(i) << 16;
        if (i + 1 < bytes.size()) v |= byte(i + 1) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string base64_decode(std::string_view text) {
    Bits b;
    b.out.reserve(text.size() * 3 / 4);
    size_t data = 0, pads = 0;
    for (char ch : text) {
        if (ch == '=') {
            ++pads;
            const size_t rem = data % 4;
            // Padding is complete at two '=' after two characters of a group, or one after three;
            // earlier ones are skipped.
            if ((rem == 2 && pads >= 2) || (rem == 3 && pads >= 1)) break;
            continue;
        }
        const int v = kTable[static_cast<unsigned char>(ch)];
        if (v < 0) continue;
        pads = 0;
        ++data;
        b.push(v);
    }
    const size_t rem = data % 4;
    // A single leftover character holds six bits, too few for a byte.
    if (rem == 1) throw ValueError("Invalid base64-encoded string");
    if ((rem == 2 && pads < 2) || (rem == 3 && pads < 1)) throw ValueError("Incorrect padding");
    return std::move(b.out);
}

std::string base64_decode_strict(std::string_view text) {
    Bits b;
    b.out.reserve(text.size() * 3 / 4);
    for (char ch : text) {
        if (ch == '=') break;
        if (ch == '\n' || ch == '\r') continue;
        const int v = kTable[static_cast<unsigned char>(ch)];
        if (v < 0) throw ValueError("invalid base64 text");
        b.push(v);
    }
    return std::move(b.out);
}

}  // namespace common
